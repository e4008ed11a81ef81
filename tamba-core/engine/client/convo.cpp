// The conversation and project commands, and what the conversations owner
// hands back: sent to the computers, told in order, and the computers it
// wants dialled.
#include "tamba-core/engine/client/actor.hpp"

namespace tamba::core::client {

void ClientActor::convo_apply(ConvoOut out) {
  for (auto& [device, env] : out.send) send_to_peer(device, std::move(env));
  for (auto& e : out.events) events_.send(std::move(e));
  for (const auto& id : out.connect) connect_start(id);
}

void ClientActor::convo_housekeeping() { convo_apply(convo_.start(now_ms())); }

std::uint32_t ClientActor::stream_take() {
  // Views' streams come from the same counter as the requesters' streams,
  // so they never meet one of theirs on the link.
  return remote_.stream_take();
}

bool ClientActor::convo_lists_in(const std::string& device_id, const Envelope& env) {
  const std::vector<session_view::SessionView*> views = sessions_.views_of(device_id);
  auto out = convo_.lists_in(device_id, env, views);
  if (!out) return false;
  if (out->lists_changed) {
    links_.watch_state_set(device_id, convo_.stored_list(device_id));
  }
  convo_apply(std::move(*out));
  return true;
}

void ClientActor::convo_session_events(const std::string& device_id, SessionUpdate& u) {
  if (!u.agent_events) return;
  const Session* s = sessions_.find(u.session);
  if (!s) return;
  convo_apply(convo_.session_events(device_id, s->session_id, u.session, s->stream,
                                    std::move(*u.agent_events)));
  u.agent_events.reset();
}

void ClientActor::on(msg::SetBackgroundSync m) { convo_apply(convo_.set_background(m.on)); }

void ClientActor::on(msg::ClearKept) { convo_apply(convo_.clear_kept()); }

void ClientActor::on(msg::OpenConversation m) { convo_apply(convo_.open(m)); }

void ClientActor::on(msg::AgentOlder m) { convo_apply(convo_.load_older(m.session)); }

void ClientActor::on(msg::AgentSubscribe m) {
  const Session* s = sessions_.find(m.session);
  if (!s) return;
  convo_apply(convo_.subscribe(m.session, s->device_id, s->session_id, m.on));
}

void ClientActor::on(msg::ProjectOp m) { convo_apply(convo_.project_op(std::move(m))); }

}  // namespace tamba::core::client
