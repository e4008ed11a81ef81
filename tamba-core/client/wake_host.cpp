// The actor as the wake book sees it.
#include "tamba-core/client/actor.hpp"

namespace tamba::core::client {

std::vector<wake::WakeHost::Peer> ClientActor::link_table() const {
  std::vector<Peer> out;
  for (auto& [id, e] : links_) out.push_back({id, e.name, e.link.has_value(), e.kind});
  return out;
}

bool ClientActor::connecting(const std::string& device_id) const {
  auto it = links_.find(device_id);
  return it != links_.end() && it->second.connecting;
}

void ClientActor::set_reconnect_delay(const std::string& device_id,
                                      std::chrono::milliseconds delay) {
  if (LinkEntry* e = entry(device_id)) e->backoff = delay;
}

void ClientActor::send_wake_request(const std::string& device_id,
                                    const proto::v1::WakeRequest& req) {
  Envelope env;
  env.body.set_wake_request(req);
  send_to_peer(device_id, std::move(env));
}

std::optional<std::string> ClientActor::setting(const std::string& key) {
  return store_get_setting(store_, key);
}

void ClientActor::set_setting(const std::string& key, const std::string& value) {
  (void)store_set_setting(store_, key, value);
}

void ClientActor::emit(const wake::WakeState& state) { emit_event(event::WakeStateEv{state}); }

bool ClientActor::same_network(const std::vector<proto::v1::WakeInterface>& target) {
  return cfg_.ports.wol_same_network && cfg_.ports.wol_same_network(target);
}

void ClientActor::send_packets(std::vector<proto::v1::WakeInterface> target) {
  if (cfg_.ports.wol_send) cfg_.ports.wol_send(std::move(target));
}

}  // namespace tamba::core::client
