// What the remote-call owner asks of the actor: envelopes for the
// computer's link, a connection attempt, the peer list, the computer's
// forwards stopped and cut-off project changes answered.
#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/session/forward/start.hpp"

namespace tamba::core::client {

void ClientActor::remote_apply(const std::string& device_id, calls::RemoteOut out) {
  for (auto& env : out.send) send_to_peer(device_id, std::move(env));
  if (!out.then_open.empty()) {
    remote_apply(device_id, remote_.open_after(device_id, std::move(out.then_open)));
  }
  if (out.stop_forwards && cfg_.forwards)
    forward::remote_forwards_stop_device(*cfg_.forwards, device_id);
  if (out.fail_project_changes) convo_apply(convo_.project_changes_cut(device_id));
  if (out.connect) {
    links_apply(links_.connect_with(device_id, kFirstBackoff));
  }
  if (out.publish_peers) peer_list_publish();
}

void ClientActor::remote_link_dropped(const std::string& device_id) {
  remote_apply(device_id, remote_.link_dropped(device_id));
}

bool ClientActor::remote_body_in(const std::string& device_id, const Envelope& env) {
  const auto& body = env.body;
  if (const auto* r = body.resume()) {
    // The multiplexer has taken its part of the Resume; the calls follow.
    remote_apply(device_id, remote_.resumed(device_id, r->session));
    return true;
  }
  if (const auto* r = body.reply()) {
    remote_.reply_in(device_id, *r);
    return true;
  }
  if (const auto* f = body.remote_features()) {
    if (remote_.features_in(device_id, f->features)) peer_list_publish();
    return true;
  }
  if (const auto* p = body.project_result()) {
    convo_apply(convo_.project_result_in(device_id, *p));
    return true;
  }
  return false;
}

}  // namespace tamba::core::client
