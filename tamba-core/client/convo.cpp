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
  for (auto& k : out.kept) {
    emit_event(event::KeptConversations{std::move(k.device_id), std::move(k.sessions)});
  }
}

void ClientActor::convo_housekeeping() {
  if (cfg_.convo) {
    std::lock_guard lk(cfg_.convo->mu);
    if (cfg_.convo->cache) convo_cache_housekeeping(*cfg_.convo->cache, now_ms());
  }
  for (const auto& [id, e] : links_) convo_apply(convo_.trim_memory(id));
}

std::uint32_t ClientActor::stream_take() {
  // Views' streams come from the same counter as the requesters' streams,
  // so they never meet one of theirs on the link.
  return remote_.stream_take();
}

bool ClientActor::convo_lists_in(const std::string& device_id, const Envelope& env) {
  const auto* list = env.body.session_list();
  const auto* change = env.body.sessions_changed();
  if (!list && !change) return false;
  LinkEntry* e = entry(device_id);
  if (!e) return true;
  ComputerLists& lists = convo_lists_[device_id];
  std::optional<ListsOutcome> outcome;
  {
    std::unique_lock<std::mutex> lk;
    const std::vector<SessionView*> views = sessions_.views_of(device_id);
    ListsEnv lenv;
    lenv.views = views;
    lenv.store = &store_;
    if (cfg_.convo) {
      lk = std::unique_lock(cfg_.convo->mu);
      if (cfg_.convo->cache) lenv.cache = &*cfg_.convo->cache;
    }
    if (list) {
      outcome = lists_session_list_in(lists, device_id, *list, lenv);
    } else {
      // A change without the list it changes is dropped.
      outcome = lists_sessions_changed_in(lists, device_id, *change, lenv);
    }
  }
  if (!outcome) return true;
  e->watch_state = lists.stored;
  convo_apply(convo_.sessions_reported(device_id, lists.last_sessions, lists.last_ended));
  if (outcome->projects) {
    known_projects_[device_id] = *outcome->projects;
    emit_event(event::KnownProjects{device_id, std::move(*outcome->projects), true});
  }
  emit_event(event::SessionListEv{device_id, std::move(outcome->sessions.sessions)});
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

// The handle wiped the cache before this came; what the views had loaded
// from it goes too.
void ClientActor::on(msg::ClearKept) {
  convo_.clear_kept();
  for (const auto& [id, e] : links_) convo_apply(convo_.trim_memory(id));
}

void ClientActor::on(msg::OpenConversation m) {
  const std::uint32_t stream = stream_take();
  // The user interface names the conversation by the session that held it.
  convo_apply(convo_.open(m.session, m.device_id, m.conversation_id, stream));
  LinkEntry* e = entry(m.device_id);
  if (e && !e->link) connect_start(m.device_id);
}

void ClientActor::on(msg::AgentOlder m) { convo_apply(convo_.load_older(m.session)); }

void ClientActor::on(msg::AgentSubscribe m) {
  const Session* s = sessions_.find(m.session);
  if (!s) return;
  if (!m.on) {
    convo_apply(convo_.close(m.session));
    return;
  }
  on(msg::OpenConversation{s->device_id, s->session_id, m.session});
}

}  // namespace tamba::core::client
