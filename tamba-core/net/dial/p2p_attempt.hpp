// The QUIC path: connect to the computer's endpoint within 10 seconds, run
// the shared handshake and verdict over the stream, then give the route up
// to 15 seconds to leave the relay before reporting the link.
#pragma once

#include <functional>

#include "tamba-core/net/dial/secure.hpp"
#include "tamba-core/net/p2p/connect.hpp"
#include "tamba-core/net/p2p/state.hpp"

namespace tamba::core::dial {

inline constexpr auto kP2pConnectLimit = std::chrono::seconds(10);
inline constexpr auto kRouteSettleLimit = std::chrono::seconds(15);

// What the client actor hears as `LinkReady`.
struct LinkReady {
  std::string device_id;
  secure::HandshakeOutcome link;
  std::shared_ptr<p2p::Connection> connection;
  std::string route;  // "lan", "direct" or "relay"
};
using LinkReadySink = std::function<void(LinkReady)>;

struct P2pLink {
  secure::HandshakeOutcome link;
  std::shared_ptr<p2p::Connection> connection;
  rt::WatchReceiver<std::vector<p2p::PathInfo>> paths;
};

// Steps up to the verdict: endpoint handle, peer address, connect, dial_secure.
rt::Task<tamba::Result<P2pLink, DialFailure>> p2p_dial(std::shared_ptr<p2p::P2pState> state,
                                                       p2p::P2pAddrInfo computer, DialTarget target,
                                                       secure::HandshakePayload greeting,
                                                       rt::Clock& clock);

// The route once it left the relay, or whatever it is when the time is up
// or the caller says stop; nothing when the connection ended meanwhile.
rt::Task<std::optional<std::string>> p2p_settle_route(
    rt::WatchReceiver<std::vector<p2p::PathInfo>> paths,
    std::optional<rt::WatchReceiver<bool>> stop, rt::Clock& clock);

// Reports by itself (LinkReady) and only on success; failures are logged.
rt::Task<> client_p2p_attempt(std::shared_ptr<p2p::P2pState> state, p2p::P2pAddrInfo computer,
                              DialTarget target, secure::HandshakePayload greeting,
                              std::optional<rt::WatchReceiver<bool>> stop, LinkReadySink report,
                              rt::Clock& clock = rt::system_clock());

}  // namespace tamba::core::dial
