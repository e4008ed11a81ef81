/*
 * Drains one queue of envelopes: pings become LinkHeard reports to the actor, everything else goes
 * to the hub.
 */
#include "tamba-core/client/hub_link.hpp"

namespace tamba::core::client {

rt::Task<> client_hub_bind(std::string device_id, std::uint64_t epoch, rt::Receiver<Envelope> queue,
                           rt::BoundedSender<hub::HubRequest> hub, ActorSender actor) {
  for (;;) {
    auto env = co_await queue.recv();
    if (!env) co_return;
    if (const auto* ping = env->body.ping()) {
      // The ping's nonce travels as sent_ms, with rtt_ms left 0.
      if (!actor.send(msg::LinkHeard{device_id, epoch, ping->nonce, 0})) co_return;
      continue;
    }
    if (!co_await hub.send(hub::HubRequest{device_id, std::move(*env)})) co_return;
  }
}

}  // namespace tamba::core::client
