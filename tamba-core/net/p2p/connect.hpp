// Dialing a peer endpoint: QUIC connect with our ALPN and one
// bidirectional stream opened by this side; and the route word of a
// connection's selected path.
#pragma once

#include <string>

#include "tamba-core/net/p2p/link_record.hpp"

namespace tamba::core::p2p {

rt::Task<tamba::Result<AcceptedLink>> p2p_connect(std::shared_ptr<Endpoint> endpoint,
                                                  PeerAddr peer);

// "lan" for private and link-local addresses, "direct" for any other IP
// path (loopback included), "relay" for a relay path or no selected path.
std::string p2p_route_kind(const std::vector<PathInfo>& paths);

}  // namespace tamba::core::p2p
