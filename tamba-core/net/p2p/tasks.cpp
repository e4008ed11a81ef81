#include "tamba-core/net/p2p/tasks.hpp"

#include <sstream>

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::p2p {
namespace {
constexpr std::string_view kTarget = "tamba_core::p2p";

std::string addrs_text(const std::vector<LocalBindAddr>& list) {
  std::ostringstream out;
  for (std::size_t i = 0; i < list.size(); ++i)
    out << (i ? " " : "") << list[i].addr.address().to_string() << "/" << int(list[i].prefix);
  return out.str();
}

std::string first_relay(const std::vector<OwnAddr>& set) {
  for (const auto& a : set)
    if (!a.relay_url.empty()) return a.relay_url;
  return {};
}
}  // namespace

rt::Task<> p2p_incoming_task(std::shared_ptr<Endpoint> endpoint,
                             rt::BoundedSender<AcceptedLink> sender) {
  auto ex = rt::current_executor();
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    // Detached: a full channel delays only this connection.
    (void)rt::spawn(ex, p2p_accept_forward(std::move(incoming), sender));
  }
}

rt::Task<> p2p_accept_forward(std::unique_ptr<Incoming> incoming,
                              rt::BoundedSender<AcceptedLink> sender) {
  auto accepting = p2p_accept(std::move(incoming));
  auto link = co_await std::move(accepting);
  if (!link) co_return;
  // A gone receiver drops the link, which closes the connection.
  auto sending = sender.send(std::move(*link));
  (void)co_await std::move(sending);
}

rt::Task<std::optional<AcceptedLink>> p2p_accept(std::unique_ptr<Incoming> incoming) {
  auto conn = co_await incoming->complete();
  if (!conn) co_return std::nullopt;
  if ((*conn)->alpn() != kAlpn) {
    (*conn)->close();
    co_return std::nullopt;
  }
  auto stream = co_await (*conn)->accept_bi();
  if (!stream) {
    (*conn)->close();
    co_return std::nullopt;
  }
  co_return p2p_link_record(std::move(*conn), std::move(*stream));
}

rt::Task<> p2p_notice_task(std::shared_ptr<Endpoint> endpoint,
                           std::shared_ptr<const rt::WatchSender<P2pAddrInfo>> watch) {
  const std::string id = endpoint_id_text(endpoint->id());
  auto addrs = endpoint->addrs();
  auto last = addrs.get();
  watch->send(P2pAddrInfo{id, first_relay(last)});
  while (co_await addrs.changed()) {
    auto now = addrs.get();
    if (now == last) continue;
    last = std::move(now);
    watch->send(P2pAddrInfo{id, first_relay(last)});
  }
}

rt::Task<> p2p_network_watch(std::weak_ptr<P2pState> weak) {
  rt::Clock* clock = nullptr;
  IfaceSource ifaces;
  if (auto st = weak.lock()) {
    clock = &st->clock();
    ifaces = st->options_.ifaces;
  } else {
    co_return;
  }
  for (;;) {
    co_await clock->sleep_for(kNetworkWatchPace);
    auto now = usable_addrs_of(ifaces());
    auto state = weak.lock();
    if (!state) co_return;
    auto guard = co_await state->mutex.lock();
    if (!state->endpoint || now == state->bound) continue;
    log::info(kTarget, "p2p: the network changed",
              {{"old", addrs_text(state->bound)}, {"new", addrs_text(now)}});
    auto binding = p2p_endpoint_bind(state);
    if (auto r = co_await std::move(binding); !r)
      log::warn(kTarget, "p2p endpoint rebind failed", {{"error", r.error().message()}});
  }
}

}  // namespace tamba::core::p2p
