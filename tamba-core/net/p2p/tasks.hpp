// The tasks beside an endpoint: the accept loop (one task per incoming
// connection), the address publisher and the network watch.
#pragma once

#include <memory>

#include "tamba-core/net/p2p/state.hpp"

namespace tamba::core::p2p {

rt::Task<> p2p_incoming_task(std::shared_ptr<Endpoint> endpoint,
                             rt::BoundedSender<AcceptedLink> sender);
rt::Task<> p2p_accept_forward(std::unique_ptr<Incoming> incoming,
                              rt::BoundedSender<AcceptedLink> sender);
// Nothing when the handshake fails, the ALPN is not ours or no stream comes.
rt::Task<std::optional<AcceptedLink>> p2p_accept(std::unique_ptr<Incoming> incoming);

// Publishes { id, first relay URL } on every real change of the address set.
rt::Task<> p2p_notice_task(std::shared_ptr<Endpoint> endpoint,
                           std::shared_ptr<const rt::WatchSender<P2pAddrInfo>> watch);

rt::Task<> p2p_network_watch(std::weak_ptr<P2pState> state);

}  // namespace tamba::core::p2p
