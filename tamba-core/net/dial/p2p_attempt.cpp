/*
 * Dials a computer over p2p and reports the link once its route has settled. client_p2p_attempt
 * runs p2p_dial for the connection and the secure handshake, then p2p_settle_route, which gives a
 * relayed link some time to become direct. The report sink is called at most once, after both
 * steps succeed; a failed dial is only logged.
 */
#include "tamba-core/net/dial/p2p_attempt.hpp"

#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/select.hpp"

namespace tamba::core::dial {
namespace {
constexpr std::string_view kTarget = "tamba_core::dial";

DialFailure failure(std::string text) {
  return DialFailure{secure::HandshakeError(tamba::Error(std::move(text))), std::nullopt,
                     std::nullopt};
}
}  // namespace

rt::Task<tamba::Result<P2pLink, DialFailure>> p2p_dial(std::shared_ptr<p2p::P2pState> state,
                                                       p2p::P2pAddrInfo computer, DialTarget target,
                                                       secure::HandshakePayload greeting,
                                                       rt::Clock& clock) {
  auto endpoint = co_await p2p::p2p_endpoint_handle(state);
  if (!endpoint) co_return failure("no p2p endpoint");
  auto id = p2p::endpoint_id_parse(computer.id);
  if (!id) co_return failure(id.error().message());
  std::string relay;
  // An empty relay is allowed and leaves the peer address without one; a relay that does not parse
  // fails the dial.
  if (!computer.relay.empty()) {
    auto parsed = p2p::relay_url_config(p2p::RelayEntry{computer.relay, {}, {}, 0});
    if (!parsed) co_return failure("bad relay URL: " + computer.relay);
    relay = std::move(parsed->url);
  }
  p2p::PeerAddr peer{*id, std::move(relay), {}};
  auto connecting = p2p::p2p_connect(endpoint, std::move(peer));
  // Two layers come back: the outer one is empty on time-out, the inner one holds the connection
  // or its error. The limit does not cover the handshake below.
  auto connected = co_await rt::timeout(clock, kP2pConnectLimit, std::move(connecting));
  if (!connected) co_return failure("p2p connect timed out");
  if (!*connected) co_return failure(connected->error().message());
  auto rec = std::move(*connected).value();
  auto securing =
      dial_secure(std::move(rec.transport), std::move(target), std::move(greeting), clock);
  // The transport has moved into the handshake, while connection and paths stay in rec and join
  // the link only on success.
  auto outcome = co_await std::move(securing);
  if (!outcome) co_return std::move(outcome).error();
  co_return P2pLink{std::move(outcome).value(), std::move(rec.connection), std::move(rec.paths)};
}

rt::Task<std::optional<std::string>> p2p_settle_route(
    rt::WatchReceiver<std::vector<p2p::PathInfo>> paths,
    std::optional<rt::WatchReceiver<bool>> stop, rt::Clock& clock) {
  // Fixed once before the loop, so path changes cannot extend the wait.
  const rt::Deadline timer(clock, clock.now() + kRouteSettleLimit);
  bool stop_alive = stop.has_value();
  for (;;) {
    const auto route = p2p::p2p_route_kind(paths.get());
    // Tested before stop, so a route that is already direct is returned at once.
    if (route != addrs::route::kRelay) co_return route;
    if (stop_alive && stop->get()) co_return route;
    // One await per statement: gcc 12 miscompiles two in one conditional.
    std::size_t which;
    // The index follows the argument order: 0 for paths, 1 for the timer, 2 for stop. Once the
    // stop sender is gone, stop is left out so that its closed channel cannot wake the loop again
    // and again.
    if (stop_alive)
      which = co_await rt::select(paths, timer, *stop);
    else
      which = co_await rt::select(paths, timer);
    if (which == 0) {
      if (!co_await paths.changed()) co_return std::nullopt;  // the connection ended
    } else if (which == 1) {
      // Time is up, so the current route is accepted, even if it is still the relay.
      co_return p2p::p2p_route_kind(paths.get());
    } else if (!co_await stop->changed()) {
      stop_alive = false;  // nobody can say stop any more
    }
  }
}

rt::Task<> client_p2p_attempt(std::shared_ptr<p2p::P2pState> state, p2p::P2pAddrInfo computer,
                              DialTarget target, secure::HandshakePayload greeting,
                              std::optional<rt::WatchReceiver<bool>> stop, LinkReadySink report,
                              rt::Clock& clock) {
  // Copied first because target is moved into the dial, and the id is needed for the logs and the
  // report.
  const std::string device_id = target.device_id;
  auto dialing = p2p_dial(std::move(state), std::move(computer), std::move(target),
                          std::move(greeting), clock);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    log::info(kTarget, "p2p dial failed",
              {{"device", device_id}, {"error", dialed.error().text()}});
    co_return;
  }
  auto settling = p2p_settle_route(dialed->paths, std::move(stop), clock);
  auto route = co_await std::move(settling);
  // The connection ended while the route was settling, so there is no link to report.
  if (!route) co_return;
  log::info(kTarget, "p2p link ready",
            {{"device", device_id}, {"direct", *route != addrs::route::kRelay}});
  report(LinkReady{device_id, std::move(dialed->link), std::move(dialed->connection), *route});
}

}  // namespace tamba::core::dial
