/*
 * Turns commands, link changes and messages from the computers into ConvoOut values that the
 * caller carries out; nothing is sent or dialled from here. Conversation work goes to sync_, and
 * of() translates what it returns. Lists and pending project operations sit in lists_, one entry
 * per computer, while live_projects_ holds the projects last reported. A project operation stays
 * pending from project_op until project_result_in or project_changes_cut answers it. The cache is
 * shared with other threads' users, so its mutex is held for direct access and released before
 * sync_ is called.
 */
#include "tamba-core/engine/client/convo_owner.hpp"

#include "tamba-core/engine/client/texts.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/session/projects/known_projects.hpp"

namespace tamba::core::client {

namespace {

// The operation a project request names, for its pending entry.
std::string project_op_name(const Envelope& request) {
  const auto& b = request.body;
  // The first match wins: an update with both reread_git and an order is named "refresh". An
  // update with neither is named "rename", whatever else it carries.
  if (b.project_add()) return "add";
  if (b.project_remove()) return "remove";
  if (const auto* u = b.project_update()) {
    if (u->reread_git) return "refresh";
    if (!u->order.empty()) return "reorder";
    return "rename";
  }
  return "other";
}

}  // namespace

// Appends behind what is already there, so the order of the merge calls is the order in which
// things are sent and told. lists_changed stays true once either side has set it.
void ConvoOut::merge(ConvoOut&& other) {
  for (auto& s : other.send) send.push_back(std::move(s));
  for (auto& e : other.events) events.push_back(std::move(e));
  for (auto& c : other.connect) connect.push_back(std::move(c));
  lists_changed = lists_changed || other.lists_changed;
}

// Members are initialised as declared: env_, cache_, sync_. cache_ therefore copies the pointer
// before sync_ takes it by move, and sync_ reads env_.sync because the parameter env is already
// moved from.
ConvoOwner::ConvoOwner(ConvoOwnerEnv env, std::shared_ptr<history::ConvoCacheShared> cache)
    : env_(std::move(env)), cache_(cache), sync_(env_.sync, std::move(cache)) {}

// Pages come before endings, so a conversation's last page is told before its SessionRemoved.
// connect and lists_changed keep their defaults; open and lists_in fill them in.
ConvoOut ConvoOwner::of(history::ConvoSyncOut out) {
  ConvoOut o;
  o.send = std::move(out.send);
  for (auto& p : out.pages) {
    o.events.emplace_back(event::ConversationEvents{static_cast<std::uint32_t>(p.session_number),
                                                    std::move(p.events), p.from_cache});
  }
  for (auto& e : out.ended) {
    o.events.emplace_back(
        event::SessionRemoved{static_cast<std::uint32_t>(e.session_number), std::move(e.text)});
  }
  for (auto& k : out.kept) {
    o.events.emplace_back(event::KeptConversations{std::move(k.device_id), std::move(k.sessions)});
  }
  return o;
}

ConvoOut ConvoOwner::open(const msg::OpenConversation& m) {
  const std::uint32_t stream = stream_take();
  // The user interface names the conversation by the session that held it.
  ConvoOut out = of(sync_.open(m.session, m.device_id, m.conversation_id, stream));
  // A linked computer needs no dialling, and one that is not paired is never asked for.
  if (paired(m.device_id) && !linked(m.device_id)) out.connect.push_back(m.device_id);
  return out;
}

// Switching off needs the session number alone. Switching on is a plain open, so it takes a new
// stream and may ask for the computer to be dialled.
ConvoOut ConvoOwner::subscribe(std::uint32_t session, const std::string& device_id,
                               const std::string& session_id, bool on) {
  if (!on) return close(session);
  return open(msg::OpenConversation{device_id, session_id, session});
}

ConvoOut ConvoOwner::clear_kept() {
  sync_.clear_kept();
  ConvoOut out;
  for (const auto& id : computers()) out.merge(of(sync_.trim_memory(id)));
  return out;
}

// A refused operation is answered at once under the caller's request id and leaves no pending
// entry, so a later answer from the computer cannot be matched to it.
ConvoOut ConvoOwner::project_op(msg::ProjectOp m) {
  ConvoOut out;
  if (!paired(m.device_id)) {
    out.events.emplace_back(
        event::ProjectResult{m.device_id, m.request_id, text_not_paired(), "not_paired"});
  } else if (!linked(m.device_id)) {
    out.events.emplace_back(
        event::ProjectResult{m.device_id, m.request_id, text_unreachable(), "unreachable"});
  } else {
    // Queued in sending order, since answers go to the oldest entry. The name has to be read here,
    // before the next line moves the request away.
    lists_[m.device_id].pending_projects.push_back({m.request_id, project_op_name(m.request)});
    out.send.emplace_back(m.device_id, std::move(m.request));
  }
  return out;
}

ConvoOut ConvoOwner::start(std::uint64_t now_ms) {
  if (cache_) {
    // The lock ends with this block. sync_ holds the same cache, and a std::mutex must not be
    // locked twice by one thread.
    std::lock_guard lk(cache_->mu);
    if (cache_->cache) convo::convo_cache_housekeeping(*cache_->cache, now_ms);
  }
  ConvoOut out;
  for (const auto& id : computers()) out.merge(of(sync_.trim_memory(id)));
  return out;
}

ConvoOut ConvoOwner::resend() {
  ConvoOut out;
  for (const auto& id : computers()) {
    out.merge(of(sync_.trim_memory(id)));
    // Projects reported on the current run win over stored ones and go out as live; the stored
    // ones are marked not live. With neither, no event is sent.
    if (auto it = live_projects_.find(id); it != live_projects_.end()) {
      out.events.emplace_back(event::KnownProjects{id, it->second, true});
    } else if (env_.store) {
      if (auto stored = projects::convo_known_projects_get(*env_.store, id))
        out.events.emplace_back(event::KnownProjects{id, *stored, false});
    }
  }
  // The kept session lists: the new listener sees the sessions at once,
  // not at the computers' next change.
  for (auto& [id, lists] : lists_) {
    // An entry may have no stored list: project_op creates one merely to hold its pending
    // operation.
    if (!paired(id) || !lists.stored) continue;
    out.merge(of(sync_.sessions_reported(id, lists.last_sessions, lists.last_ended)));
    out.events.emplace_back(event::SessionListEv{id, lists.stored->sessions});
  }
  return out;
}

std::vector<std::uint32_t> ConvoOwner::view_sessions() const {
  std::vector<std::uint32_t> out;
  for (const auto& v : sync_.views()) {
    if (v.session_number) out.push_back(static_cast<std::uint32_t>(*v.session_number));
  }
  return out;
}

ConvoOut ConvoOwner::project_changes_cut(const std::string& device_id) {
  ConvoOut out;
  // Looked up with find, so that a computer without lists does not gain an empty entry.
  auto it = lists_.find(device_id);
  if (it == lists_.end()) return out;
  const auto cut = lists::lists_cut_off_error();
  for (auto& op : lists::lists_project_changes_cut(it->second)) {
    out.events.emplace_back(
        event::ProjectResult{device_id, op.request_id, cut.error, cut.error_code});
  }
  return out;
}

// The stored projects go too; otherwise resend would show them again if the computer were paired
// once more.
void ConvoOwner::forget_device(const std::string& device_id) {
  if (env_.store) projects::convo_known_projects_forget(*env_.store, device_id);
  sync_.forget_device(device_id);
  lists_.erase(device_id);
  live_projects_.erase(device_id);
}

// Nothing means that the message is of another kind and the caller should try elsewhere. An empty
// ConvoOut means that it was a list message but changed nothing, as for an unpaired computer.
std::optional<ConvoOut> ConvoOwner::lists_in(const std::string& device_id, const Envelope& env,
                                             std::span<session_view::SessionView* const> views) {
  const auto* list = env.body.session_list();
  const auto* change = env.body.sessions_changed();
  if (!list && !change) return std::nullopt;
  ConvoOut out;
  // Checked before the lookup below, which creates a missing entry: a late message must not bring
  // back what forget_device erased.
  if (!paired(device_id)) return out;
  lists::ComputerLists& lists = lists_[device_id];
  std::optional<lists::ListsOutcome> outcome;
  {
    // Declared outside the if so that it stays locked while lenv.cache points into the cache.
    // Without a cache it owns no mutex and is never locked.
    std::unique_lock<std::mutex> lk;
    lists::ListsEnv lenv;
    lenv.views = views;
    lenv.store = env_.store;
    if (cache_) {
      lk = std::unique_lock(cache_->mu);
      if (cache_->cache) lenv.cache = &*cache_->cache;
    }
    if (list) {
      outcome = lists::lists_session_list_in(lists, device_id, *list, lenv);
    } else {
      // A change without the list it changes is dropped.
      outcome = lists::lists_sessions_changed_in(lists, device_id, *change, lenv);
    }
  }
  if (!outcome) return out;
  out.lists_changed = true;
  out.merge(of(sync_.sessions_reported(device_id, lists.last_sessions, lists.last_ended)));
  if (outcome->projects) {
    // Copied here first, because the event on the next line moves the projects out. A message
    // without projects leaves the earlier ones in place.
    live_projects_[device_id] = *outcome->projects;
    out.events.emplace_back(event::KnownProjects{device_id, std::move(*outcome->projects), true});
  }
  out.events.emplace_back(event::SessionListEv{device_id, std::move(outcome->sessions.sessions)});
  return out;
}

ConvoOut ConvoOwner::project_result_in(const std::string& device_id,
                                       proto::v1::ProjectResult result) {
  ConvoOut out;
  auto it = lists_.find(device_id);
  auto answered = it == lists_.end()
                      ? std::nullopt
                      : lists::lists_project_result_in(it->second, device_id, std::move(result));
  if (!answered) {
    log::debug("tamba_core::client", "a project result that nothing waits for",
               {{"device", device_id}});
    return out;
  }
  auto& [op, r] = *answered;
  // The request id comes from the pending entry, not from the computer's answer.
  out.events.emplace_back(event::ProjectResult{device_id, op.request_id, std::move(r.error),
                                               std::move(r.error_code), std::move(r.project)});
  return out;
}

std::optional<proto::v1::SessionList> ConvoOwner::stored_list(const std::string& device_id) const {
  auto it = lists_.find(device_id);
  return it == lists_.end() ? std::nullopt : it->second.stored;
}

std::size_t ConvoOwner::pending_projects(const std::string& device_id) const {
  auto it = lists_.find(device_id);
  return it == lists_.end() ? 0 : it->second.pending_projects.size();
}

}  // namespace tamba::core::client
