// WebSockets of the rendezvous client: the control connection's upgrade,
// whose refusal (an HTTP answer instead of the switch) must be read for its
// status and body, and text and binary framing over plain and TLS streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tamba-core/net/proxy/proxy.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/server/service_error.hpp"
#include "tamba-crypto/tls.hpp"

namespace tamba::core::control {

// The service answered the upgrade with an HTTP response.
struct UpgradeRefused {
  std::uint16_t status = 0;
  std::string body;
};

using WsOpenError = std::variant<UpgradeRefused, tamba::Error>;

// The refusal as a service error: code and message from a JSON body, else
// the code "error".
server::ServerError upgrade_refusal_error(const UpgradeRefused& refused);

// Opens a ws or wss URL directly or through the proxy chosen for it.
rt::Task<tamba::Result<core::proxy::WsConnection, WsOpenError>> ws_open(
    std::string url, std::optional<crypto::TlsConfig> tls);

// The verifier of the service's own connections: the built-in roots, or
// the explicitly trusted ones.
tamba::Result<crypto::TlsConfig> service_tls_config(
    const std::optional<std::string>& trusted_roots_pem);

// One message in, or the end of the stream (nothing), or the read error.
struct WsMessage {
  bool text = false;
  std::string data;
};
rt::Task<tamba::Result<std::optional<WsMessage>>> ws_read(core::proxy::WsConnection& ws);
rt::Task<tamba::Result<void>> ws_write(core::proxy::WsConnection& ws, std::string data, bool text);
rt::Task<> ws_close(core::proxy::WsConnection& ws);
// Closes the socket under the stream without a closing handshake; pending
// reads and writes end with an error. Call it on the stream's own strand.
void ws_shutdown(core::proxy::WsConnection& ws) noexcept;

}  // namespace tamba::core::control
