// HTTP requests on libcurl without blocking the core runtime: one client
// owns a curl multi handle driven by its own thread, so every request of the
// client shares one connection pool (one TLS handshake for a run of calls to
// the same service) and a coroutine only waits on a one-shot reply.
//
// A dedicated thread rather than curl's socket callbacks on Asio: the multi
// handle is touched by one thread only, and nothing of curl's state machine
// has to be mirrored onto the runtime's strands.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::http {

struct HttpOptions {
  // Total time of one request.
  std::chrono::milliseconds timeout{10'000};
  // Sent with every request, "Name: value".
  std::vector<std::string> default_headers;
  // Extra roots trusted beside the system's (PEM), for a service with its
  // own certificate authority; verification itself is never switched off.
  std::optional<std::string> trusted_roots_pem;
  // SHA-256 of the server certificate's DER bytes, for a relay that is
  // pinned instead of verified: that certificate alone is accepted, with no
  // chain, validity or name check; the handshake still proves its key.
  std::optional<std::array<std::uint8_t, 32>> pinned_certificate;
};

// The pin of a relay entry: 64 hexadecimal digits, white space around them
// ignored; "bad certificate fingerprint" otherwise.
tamba::Result<std::array<std::uint8_t, 32>> certificate_pin_parse(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  // The client's time-out when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes of the reply body kept at most; the transfer stops past them.
  std::optional<std::size_t> max_body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // The body went past the request's limit and was cut there.
  bool too_large = false;
};

class HttpClient {
 public:
  static std::shared_ptr<HttpClient> create(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The reply, whatever its status, or the transport failure (connection,
  // TLS, name resolution, time-out). The URL never appears in the error.
  rt::Task<tamba::Result<HttpResponse>> send(HttpRequest request);

  // New connections opened so far (each one a TLS handshake for https).
  std::uint64_t connections_opened() const;

  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

// True when the text is usable as an HTTP header value.
bool valid_header_value(std::string_view value);

// A status in its usual text form: the number and the standard reason
// phrase ("503 Service Unavailable"), whatever phrase the server sent; the
// number alone for a status without one.
std::string http_status_text(std::uint16_t status);

}  // namespace tamba::core::http
