// The conversation commands: a conversation opened for a session number,
// older events asked for, and a live session's agent conversation followed.
// The views belong to the conversation layer; the actor sends and reports
// what it hands back.
#include "tamba-core/client/actor.hpp"

namespace tamba::core::client {

void ClientActor::convo_apply(ConvoSyncOut out) {
  for (auto& [device, env] : out.send) send_to_peer(device, std::move(env));
  for (auto& p : out.pages) {
    emit_event(event::ConversationEvents{static_cast<std::uint32_t>(p.session_number),
                                         std::move(p.events), p.from_cache});
  }
  for (auto& e : out.ended) {
    emit_event(
        event::SessionRemoved{static_cast<std::uint32_t>(e.session_number), std::move(e.text)});
  }
}

void ClientActor::convo_housekeeping() {
  if (!cfg_.convo) return;
  std::lock_guard lk(cfg_.convo->mu);
  if (cfg_.convo->cache) convo_cache_housekeeping(*cfg_.convo->cache, now_ms());
}

void ClientActor::on(msg::OpenConversation m) {
  // A view's stream comes from the same counter as the requesters' streams,
  // so it never meets one of theirs on the link.
  const std::uint32_t stream = remote_stream_next_++;
  if (remote_stream_next_ < kRemoteStreamFirst) remote_stream_next_ = kRemoteStreamFirst;
  // The user interface names the conversation by the session that held it.
  convo_apply(convo_.open(m.session, m.device_id, m.conversation_id, stream));
  LinkEntry* e = entry(m.device_id);
  if (e && !e->link) connect_start(m.device_id);
}

void ClientActor::on(msg::AgentOlder m) { convo_apply(convo_.load_older(m.session)); }

void ClientActor::on(msg::AgentSubscribe m) {
  auto it = sessions_.find(m.session);
  if (it == sessions_.end()) return;
  if (!m.on) {
    convo_apply(convo_.close(m.session));
    return;
  }
  on(msg::OpenConversation{it->second.device_id, it->second.session_id, m.session});
}

}  // namespace tamba::core::client
