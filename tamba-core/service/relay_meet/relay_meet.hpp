// The meeting on a relay node named by a rendezvous: the WebSocket that the
// pairing driver, the relay dial and the join by voucher open there. Its URL
// and encryption follow the same rules as the control connection's.
#pragma once

#include <optional>
#include <string>

#include "tamba-core/net/proxy/proxy.hpp"
#include "tamba-core/service/server/client.hpp"
#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::relay_meet {

inline constexpr auto kRelayMeetLimit = std::chrono::seconds(8);
inline constexpr std::size_t kRelayMessageMax = 262'144;
inline constexpr std::size_t kRelayWriteBuffer = 131'072;

// Where to meet and how to check the node: the pinned digest when the
// rendezvous names one, else the service's own verification.
struct RelayMeetPlan {
  std::string url;  // holds the rendezvous token (and maybe the service token)
  std::optional<std::string> pin;
  bool needs_service_token = false;
};
// Fails for a node that must be reached over TLS and is not. The service
// token, when the node is the service's own, is appended by the caller.
tamba::Result<RelayMeetPlan> relay_meet_plan(const server::ServerClient& client,
                                             const service_records::Rendezvous& rv);

rt::Task<server::ServerResult<core::proxy::WsConnection>> relay_meet_connect(
    std::shared_ptr<server::ServerClient> client, service_records::Rendezvous rv);

}  // namespace tamba::core::relay_meet
