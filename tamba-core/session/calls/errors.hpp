// The error of every remote request, its constructors with the texts the
// user sees, and the check of a method's feature against what a computer
// advertises.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::calls {

struct RemoteError {
  std::string code;
  std::string message;  // in the current language

  bool operator==(const RemoteError&) const = default;
};

RemoteError remote_err_not_paired();
RemoteError remote_err_busy();
RemoteError remote_err_disconnected();
RemoteError remote_err_timeout();
RemoteError remote_err_port_in_use(std::uint16_t port);
RemoteError remote_err_local_io(std::string_view text);
RemoteError remote_err_bad_request(std::string_view text);

// The error a Reply or StreamEnd carries; its payload is dropped.
RemoteError remote_error_from_end(const proto::v1::Reply& reply);
RemoteError remote_error_from_end(const proto::v1::StreamEnd& end);

// Passes when the computer advertises `feature` itself. Otherwise a
// switched-off marker (`tunnel_off` for tunnel, `files_off` for all else)
// means the user turned sharing off there; without it the computer's
// software is too old for the method.
std::optional<RemoteError> remote_feature_check(std::span<const std::string> advertised,
                                                std::string_view feature);

}  // namespace tamba::core::calls
