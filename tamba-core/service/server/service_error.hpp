// The error of a rendezvous service call: either the service's own refusal
// (a non-2xx reply with its code, message, reason and status) or a transport
// failure, and how either becomes a short code and a text for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tamba-base/error.hpp"

namespace tamba::core::server {

// A non-2xx reply of the service.
struct ServiceError {
  std::string code;     // the reply's "error", or "error"
  std::string message;  // written by the service for people
  std::string reason;   // a finer code than `code`
  std::uint16_t status = 0;
  bool operator==(const ServiceError&) const = default;
};

// Every failure of a service call. Either `service` is set, or `other`
// holds the transport or reading failure.
class ServerError {
 public:
  ServerError(ServiceError service) : service_(std::move(service)) {}
  ServerError(tamba::Error other) : other_(std::move(other)) {}
  static ServerError text(std::string message) {
    return ServerError(tamba::Error(std::move(message)));
  }

  const ServiceError* service() const noexcept { return service_ ? &*service_ : nullptr; }
  const tamba::Error& other() const noexcept { return other_; }

  // The display text with its chain of causes (no user-facing wording).
  std::string describe() const;

 private:
  std::optional<ServiceError> service_;
  tamba::Error other_;
};

template <class T>
using ServerResult = tamba::Result<T, ServerError>;

// "unreachable" for a non-service error; the access, sign-in and account
// codes; "disabled" for a 403 "device disabled"; nothing otherwise.
std::optional<std::string> server_error_code(const ServerError& error);
// The previous, kept only for the three access codes.
std::optional<std::string> server_access_error_code(const ServerError& error);
bool server_error_is_not_found(const ServerError& error);
// The reason when not empty, else the code.
std::string_view server_effective_code(const ServiceError& error);
// The bilingual text of a service code in the current language.
std::optional<std::string> server_code_text(std::string_view code);
std::optional<std::string> server_service_error_text(const ServiceError& error);
std::string server_error_user_text(const ServerError& error);
// (effective code or "unreachable", user text): how account tasks report.
std::pair<std::string, std::string> server_error_code_text(const ServerError& error);
// The mapping of the feedback operations.
std::pair<std::string, std::string> server_feedback_code_text(const ServerError& error);

// True when the text holds a character of the CJK ranges.
bool text_is_chinese(std::string_view text);

}  // namespace tamba::core::server
