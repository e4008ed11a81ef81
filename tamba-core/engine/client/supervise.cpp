// Connection supervision as the actor does it: the link table decides
// which computers are kept up and when (link_table.*); here its requests
// are run through the ports, and the steps that also reach the rendezvous
// service, the QUIC endpoint or the hub are completed.
#include <algorithm>
#include <utility>

#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
}  // namespace

void ClientActor::links_apply(LinksOut out) {
  for (auto& [id, env] : out.send) send_to_peer(id, std::move(env));
  for (auto& id : out.lost) link_lost(id);
  for (auto& job : out.connects)
    if (cfg_.ports.connect) cfg_.ports.connect(std::move(job), me());
  for (auto& job : out.direct_attempts)
    if (cfg_.ports.direct_attempt) cfg_.ports.direct_attempt(std::move(job), me());
  for (auto& job : out.p2p_attempts)
    if (cfg_.ports.p2p_attempt) cfg_.ports.p2p_attempt(std::move(job), me());
  for (auto& ev : out.events) events_.send(std::move(ev));
  if (out.sweep && cfg_.ports.lan_sweep) cfg_.ports.lan_sweep(me());
  if (out.publish) peer_list_publish();
}

void ClientActor::recheck() {
  if (cfg_.desktop) return;  // the hub owns the daemon's links
  if (relay_) {
    relay_->wake();
    const std::uint64_t quiet_ms = now_ms() - std::min(now_ms(), relay_->last_heard_ms());
    if (!(quiet_ms <= kServerQuietMs && server_.status().connected)) {
      log::info(kTarget, "recheck: connecting to the relay server again",
                {{"connected", server_.status().connected},
                 {"quiet_ms", std::min<std::uint64_t>(quiet_ms, 2'147'483'647)}});
      relay_->reconnect();
    }
  }
  links_apply(links_.recheck());
}

void ClientActor::network_changed() {
  if (cfg_.desktop) {
    sessions_.reattach_now(now());
    sessions_tick();
    return;
  }
  if (relay_) relay_->wake();
  if (cfg_.ports.endpoint_network_changed) cfg_.ports.endpoint_network_changed();
  links_apply(links_.network_changed());
}

void ClientActor::set_network(bool online) {
  const bool was_offline = links_.offline();
  links_.set_network(online);
  if (relay_) relay_->set_offline(links_.offline());
  if (was_offline && online && relay_ && !server_.status().connected) relay_->reconnect();
}

void ClientActor::watch_mode_send(const std::string& device_id) {
  if (auto env = links_.watch_mode_update(device_id)) send_to_peer(device_id, std::move(*env));
}

void ClientActor::manual_addrs_set(const std::string& device_id, std::vector<std::string> addrs) {
  if (cfg_.desktop) {
    const LinkEntry* e = links_.entry(device_id);
    if (!e || e->path == addrs::route::kLocal || !cfg_.ports.hub) return;
    client_hub::HubRequest req;
    req.device_id = device_id;
    auto& spa = req.envelope.body.set_set_peer_addrs({});
    spa.device_id = device_id;
    spa.addrs = addrs;
    if (cfg_.ports.hub->try_send(std::move(req)) != rt::TrySend::sent) {
      log::warn(kTarget, "tambad: addresses not sent", {{"device", device_id}});
      return;
    }
    links_apply(links_.manual_addrs_set(device_id, std::move(addrs)));
    peer_list_publish();
    return;
  }
  auto stored = store::store_set_peer_manual_addrs(store_, device_id, addrs);
  if (stored) links_apply(links_.manual_addrs_set(device_id, std::move(*stored)));
  peer_list_publish();
}

}  // namespace tamba::core::client
