#include "tamba-core/engine/client/hub_link.hpp"

namespace tamba::core::client {

rt::Task<> client_hub_bind(std::string device_id, std::uint64_t epoch, rt::Receiver<Envelope> queue,
                           rt::BoundedSender<client_hub::HubRequest> hub, ActorSender actor) {
  for (;;) {
    auto env = co_await queue.recv();
    if (!env) co_return;
    if (const auto* ping = env->body.ping()) {
      msg::LinkHeard heard{device_id, epoch, ping->nonce, 0};
      if (!actor.send(std::move(heard))) co_return;
      continue;
    }
    // Built apart: a temporary inside a co_await expression is not safe here.
    client_hub::HubRequest req{device_id, std::move(*env)};
    const bool sent = co_await hub.send(std::move(req));
    if (!sent) co_return;
  }
}

}  // namespace tamba::core::client
