// What the actor does with the sessions owner's answers: messages for the
// computers and events for the user interface.
#include "tamba-core/engine/client/actor.hpp"

namespace tamba::core::client {

void ClientActor::sessions_apply(SessionsOut out) {
  for (auto& [device_id, env] : out.send) send_to_peer(device_id, std::move(env));
  for (auto& ev : out.events) events_.send(std::move(ev));
  for (auto& device_id : out.connect) connect_start(device_id);
}

bool ClientActor::has_link(const std::string& device_id) { return links_.linked(device_id); }

void ClientActor::sessions_tick() {
  auto up = [this](const std::string& id) { return has_link(id); };
  sessions_apply(sessions_.tick(now(), up, cfg_.device_name, cfg_.device_kind == 3 ? 3 : 2));
}

}  // namespace tamba::core::client
