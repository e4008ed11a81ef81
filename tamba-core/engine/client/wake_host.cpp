// The actor as the wake book reads it, and what the book asks for.
#include "tamba-core/engine/client/actor.hpp"

namespace tamba::core::client {

std::vector<wake::WakeView::Peer> ClientActor::link_table() const {
  std::vector<Peer> out;
  for (const auto& [id, e] : links_.entries())
    out.push_back({id, e.name, e.link.has_value(), e.kind});
  return out;
}

bool ClientActor::connecting(const std::string& device_id) const {
  const LinkEntry* e = links_.entry(device_id);
  return e && e->connecting;
}

std::optional<std::string> ClientActor::setting(const std::string& key) {
  return store::store_get_setting(store_, key);
}

bool ClientActor::same_network(const std::vector<proto::v1::WakeInterface>& target) {
  return cfg_.ports.wol_same_network && cfg_.ports.wol_same_network(target);
}

void ClientActor::wake_apply(wake::WakeOut out) {
  // A failed write is not reported; the book's facts change all the same.
  for (const auto& [key, value] : out.settings) (void)store::store_set_setting(store_, key, value);
  for (const auto& id : out.reconnect_soon) {
    links_apply(links_.connect_with(id, wake::kWakeReconnectDelay));
  }
  for (const auto& id : out.connect) connect_start(id);
  for (auto& [id, req] : out.requests) {
    Envelope env;
    env.body.set_wake_request(std::move(req));
    send_to_peer(id, std::move(env));
  }
  for (auto& target : out.packets) {
    if (cfg_.ports.wol_send) cfg_.ports.wol_send(std::move(target));
  }
  for (auto& state : out.events) emit_event(event::WakeStateEv{std::move(state)});
}

}  // namespace tamba::core::client
