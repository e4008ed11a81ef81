/*
 * Runs the conversation views of several computers and turns each event, such as an open, a link
 * change, an incoming envelope or a timer tick, into a ConvoSyncOut of envelopes to send and pages
 * to show. Views live in one vector, so pointers and references into it last only until one is
 * added or removed. The last session list of each computer decides which views should exist, and
 * work gives out fills and Attaches. Cache access goes through a scoped lock that must not be
 * nested.
 */
#include "tamba-core/session/history/sync.hpp"

#include <algorithm>
#include <set>

namespace tamba::core::history {
namespace {

namespace v1 = proto::v1;

// The cache for one use, locked while held; nullptr without a cache.
class CacheUse {
 public:
  // The mutex is not recursive, so a holder must end its scope before calling work, trim or
  // anything else that makes a CacheUse. The pointer from get must not outlive this object.
  explicit CacheUse(ConvoCacheShared* shared) {
    if (!shared) return;
    lock_ = std::unique_lock(shared->mu);
    if (shared->cache) cache_ = &*shared->cache;
  }
  convo::ConvoCache* get() const { return cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  convo::ConvoCache* cache_ = nullptr;
};

// Clearing fill_done as well lets the background fill look at the cache afresh.
void forget_loaded(ConvoView& v) {
  v.window = {};
  v.outstanding.clear();
  v.fill_done = false;
}

// Sessions whose agent conversation the computer keeps for syncing.
bool syncs_conversation(const v1::SessionInfo& s) {
  return s.harness != 0 && !s.conversation.empty() &&
         std::find(s.features.begin(), s.features.end(), "conversation_sync") != s.features.end();
}

const v1::SessionInfo* find_session(const std::vector<v1::SessionInfo>& list,
                                    const std::string& id) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const v1::SessionInfo& s) { return s.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

ConvoSync::ConvoSync(ConvoSyncEnv env, std::shared_ptr<ConvoCacheShared> cache)
    : env_(std::move(env)), cache_(std::move(cache)) {}

// The device is compared too, since a stream number alone need not tell two computers apart.
ConvoView* ConvoSync::find(const std::string& device_id, std::uint32_t stream) {
  for (auto& v : views_) {
    if (v.device_id == device_id && v.stream == stream) return &v;
  }
  return nullptr;
}

// Does not check the link; callers do so first. The send time noted by convo_attach_msg makes
// convo_attach_due refuse the view for the rest of the same pass.
void ConvoSync::attach(ConvoView& v, ConvoSyncOut& out) {
  out.send.emplace_back(v.device_id,
                        convo_attach_msg(v, env_.client_name, env_.device_kind, env_.clock->now()));
}

// The stream and session number given here serve only a new view; one that exists keeps its own,
// and callers set the number themselves where they need it. The reference is good until views_
// next changes.
ConvoView& ConvoSync::view_of(const std::string& device_id, const std::string& session_id,
                              std::optional<std::uint32_t> stream,
                              std::optional<std::uint64_t> session_number, convo::ConvoCache* cache,
                              bool* made) {
  auto it = std::find_if(views_.begin(), views_.end(), [&](const ConvoView& v) {
    return v.device_id == device_id && v.session_id == session_id;
  });
  if (made) *made = it == views_.end();
  if (it != views_.end()) return *it;
  views_.push_back(convo_view_new(device_id, session_id, stream ? *stream : take_stream(),
                                  session_number, cache, *env_.random));
  views_.back().fill_allowed = background_;
  return views_.back();
}

// Shows what the cache has at once, then attaches if the link is up. Without a link, the view
// stays in place and work attaches it later.
ConvoSyncOut ConvoSync::open(std::uint64_t session_number, std::string device_id,
                             std::string session_id, std::uint32_t stream) {
  ConvoSyncOut out;
  CacheUse cache(cache_.get());
  ConvoView& v = view_of(device_id, session_id, stream, session_number, cache.get());
  // A view made in the background becomes an opened one here, which gives it pages and the shorter
  // retry.
  v.session_number = session_number;
  waiting_[session_number] = {device_id, env_.clock->now()};
  if (cache.get()) {
    convo::convo_touch_opened(*cache.get(), v.device_id, v.session_id);
    // The last field is true on pages built from the cache alone. The page goes out even when it
    // is empty.
    ConvoPageEvent page{session_number, {}, true};
    page.events.conversation = v.conversation;
    if (!v.conversation.empty()) {
      page.events.events =
          convo::convo_read_tail(*cache.get(), v.device_id, v.session_id, kConvoPage);
    }
    // What is shown is the loaded window; newer events are asked after it.
    if (!v.window.known && !page.events.events.empty()) {
      v.window = {true, page.events.events.front().seq, page.events.events.back().seq};
    }
    out.pages.push_back(std::move(page));
  }
  if (live(device_id) && convo_attach_due(v, env_.clock->now())) attach(v, out);
  return out;
}

ConvoSyncOut ConvoSync::load_older(std::uint64_t session_number) {
  ConvoSyncOut out;
  auto it = std::find_if(views_.begin(), views_.end(),
                         [&](const ConvoView& v) { return v.session_number == session_number; });
  if (it == views_.end()) return out;
  waiting_[session_number] = {it->device_id, env_.clock->now()};
  ConvoOlder older;
  {
    CacheUse cache(cache_.get());
    // No separate stream is passed, so a request can come back only for an attached view.
    older = convo_load_older(*it, cache.get());
  }
  if (!older.cached.empty()) {
    ConvoPageEvent page{session_number, {}, true};
    page.events.conversation = it->conversation;
    page.events.older = true;
    page.events.events = std::move(older.cached);
    out.pages.push_back(std::move(page));
  }
  if (older.request && live(it->device_id)) {
    out.send.emplace_back(it->device_id, std::move(*older.request));
  } else if (older.report_empty) {
    ConvoPageEvent page{session_number, {}, false};
    page.events.conversation = it->conversation;
    page.events.older = true;
    out.pages.push_back(std::move(page));
  }
  // With no request out, no answer will come to clear the waiting mark.
  if (!older.request) waiting_.erase(session_number);
  return out;
}

ConvoSyncOut ConvoSync::link_up(const std::string& device_id) {
  ConvoSyncOut out;
  work(device_id, out);
  return out;
}

void ConvoSync::link_down(const std::string& device_id) {
  for (auto& v : views_) {
    if (v.device_id != device_id) continue;
    // Whatever was in flight went with the link; the window stays, so the
    // next subscription asks only for what is newer.
    v.attached = false;
    // Otherwise an Attach lost with the link would hold back the next one for up to 30 seconds
    // after it returns.
    v.attach_sent_at.reset();
    v.outstanding.clear();
  }
}

// An empty optional means that no view has this stream; an empty result means the envelope was
// taken but calls for nothing.
std::optional<ConvoSyncOut> ConvoSync::take(const std::string& device_id, const Envelope& env) {
  ConvoView* v = find(device_id, env.stream);
  if (!v) return std::nullopt;
  ConvoSyncOut out;
  const auto& body = env.body;
  if (body.attached()) {
    CacheUse cache(cache_.get());
    out.send.emplace_back(device_id, convo_on_attached(*v, cache.get()));
  } else if (const auto* batch = body.agent_events()) {
    ConvoStored stored;
    {
      CacheUse cache(cache_.get());
      stored = convo_store_events(*v, cache.get(), *batch);
    }
    // Background views store their events in the cache and report no page.
    if (v->session_number) {
      out.pages.push_back({*v->session_number, std::move(stored.page), false});
      waiting_.erase(*v->session_number);
    }
    if (stored.fill) out.send.emplace_back(device_id, std::move(*stored.fill));
  } else if (const auto* err = body.error(); err && err->code == 8) {
    // Code 8 keeps the view for a later retry; any other error ends it below.
    convo_on_refused(*v, env_.clock->now());
    if (v->session_number) waiting_[*v->session_number] = {device_id, env_.clock->now()};
  } else if (err || body.session_ended()) {
    // The view is erased inside this call, so v must not be used afterwards.
    end_view(static_cast<std::size_t>(v - views_.data()), err ? "gone" : "ended", out);
  }
  return out;
}

void ConvoSync::end_view(std::size_t at, std::string text, ConvoSyncOut& out) {
  // Copied out because the erase below destroys the view they are read from.
  const std::string device_id = views_[at].device_id;
  const auto number = views_[at].session_number;
  views_.erase(views_.begin() + static_cast<std::ptrdiff_t>(at));
  if (number) {
    waiting_.erase(*number);
    out.ended.push_back({*number, std::move(text)});
  }
  trim(device_id, out);
  work(device_id, out);
}

// Asks for the next background fill on every attached view of the computer, then starts at most
// one new attachment. Repeated runs bring up the remaining views one by one.
void ConvoSync::work(const std::string& device_id, ConvoSyncOut& out) {
  if (!live(device_id)) return;
  {
    CacheUse cache(cache_.get());
    for (auto& v : views_) {
      if (v.device_id != device_id || !v.attached) continue;
      if (auto fill = convo_fill_due(v, cache.get(), v.stream)) {
        out.send.emplace_back(device_id, std::move(*fill));
      }
    }
  }
  // One Attach per run, so a computer with many views is not flooded.
  const auto now = env_.clock->now();
  for (auto& v : views_) {
    if (v.device_id == device_id && convo_attach_due(v, now)) {
      attach(v, out);
      break;
    }
  }
}

// Opened views whose retry is due are attached right away, all of them; background views wait for
// their turn in work.
ConvoSyncOut ConvoSync::poll_tick() {
  ConvoSyncOut out;
  const auto now = env_.clock->now();
  // A set, so that work runs once per computer however many views it has.
  std::set<std::string> devices;
  for (auto& v : views_) {
    devices.insert(v.device_id);
    if (!v.session_number || v.attached || !v.retry_at || now < *v.retry_at) continue;
    if (!live(v.device_id)) continue;
    // The retry is spent; from here the send time noted by attach holds back another Attach.
    v.retry_at.reset();
    attach(v, out);
  }
  for (const auto& d : devices) work(d, out);
  return out;
}

ConvoSyncOut ConvoSync::close(std::uint64_t session_number) {
  ConvoSyncOut out;
  auto it = std::find_if(views_.begin(), views_.end(),
                         [&](const ConvoView& v) { return v.session_number == session_number; });
  // Cleared even when no view is found.
  waiting_.erase(session_number);
  if (it == views_.end()) return out;
  // A detach is sent only over a live link. The cached events stay, and a session that syncs gets
  // a new view when reset_device next runs.
  if (live(it->device_id)) {
    Envelope detach;
    detach.stream = it->stream;
    detach.body.set_detach({});
    out.send.emplace_back(it->device_id, std::move(detach));
  }
  views_.erase(it);
  return out;
}

// Drops the session list, views, waiting marks and cached history of one computer, without sending
// a detach.
void ConvoSync::forget_device(const std::string& device_id) {
  reported_.erase(device_id);
  std::erase_if(views_, [&](const ConvoView& v) { return v.device_id == device_id; });
  std::erase_if(waiting_, [&](const auto& w) { return w.second.first == device_id; });
  CacheUse cache(cache_.get());
  if (cache.get()) convo::convo_forget_device(*cache.get(), device_id);
}

ConvoSyncOut ConvoSync::sessions_reported(const std::string& device_id,
                                          std::vector<v1::SessionInfo> sessions,
                                          std::vector<v1::SessionInfo> ended) {
  reported_[device_id] = {std::move(sessions), std::move(ended)};
  ConvoSyncOut out;
  // reset_device must run before trim, because it updates the cache rows that trim then lists.
  reset_device(device_id, out);
  trim(device_id, out);
  return out;
}

// Brings the views in line with the last session list: makes those that are lacking, drops those
// whose session is gone, then attaches. Before a first list arrives, no view is added or dropped.
void ConvoSync::reset_device(const std::string& device_id, ConvoSyncOut& out) {
  auto rep = reported_.find(device_id);
  if (rep == reported_.end()) {
    work(device_id, out);
    return;
  }
  std::set<std::string> live_ids;
  std::vector<std::string> made;
  {
    CacheUse cache(cache_.get());
    for (const auto& s : rep->second.sessions) {
      // Recorded before the sync test, so a view opened on a session that does not sync is not
      // dropped below.
      live_ids.insert(s.id);
      if (!syncs_conversation(s)) continue;
      // Comes before view_of, because a new view takes its conversation from the cache row.
      if (cache.get()) convo::convo_reset(*cache.get(), device_id, s.id, s.conversation, &s);
      bool fresh = false;
      ConvoView& v = view_of(device_id, s.id, std::nullopt, std::nullopt, cache.get(), &fresh);
      // Ids are kept rather than pointers, since views_ may still grow and shrink before they are
      // used.
      if (fresh) made.push_back(s.id);
      if (v.conversation != s.conversation) {
        // The session moved on to another conversation: what was loaded
        // belongs to the old one.
        if (!v.conversation.empty()) forget_loaded(v);
        v.conversation = s.conversation;
      }
    }
  }
  const bool linked = live(device_id);
  // After an erase the next view moves into slot i, so the index advances only past views that
  // stay.
  for (std::size_t i = 0; i < views_.size();) {
    ConvoView& v = views_[i];
    if (v.device_id != device_id || live_ids.count(v.session_id) != 0) {
      ++i;
      continue;
    }
    if (linked) {
      Envelope detach;
      detach.stream = v.stream;
      detach.body.set_detach({});
      out.send.emplace_back(device_id, std::move(detach));
    }
    if (v.session_number) waiting_.erase(*v.session_number);
    views_.erase(views_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (linked) {
    const auto now = env_.clock->now();
    // Every view made in this pass is attached at once, unlike in work, which then adds at most
    // one more.
    for (auto& v : views_) {
      if (v.device_id == device_id &&
          std::find(made.begin(), made.end(), v.session_id) != made.end() &&
          convo_attach_due(v, now)) {
        attach(v, out);
      }
    }
  }
  work(device_id, out);
}

// Reports the computer's cached conversations in order of recency and removes nothing itself. A
// session's details come from the running list, else from the ended list, else from the cache row.
// Without a cache no event is sent; with one, even an empty list is.
void ConvoSync::trim(const std::string& device_id, ConvoSyncOut& out) {
  CacheUse cache(cache_.get());
  if (!cache.get()) return;
  const auto rep = reported_.find(device_id);
  ConvoKeptEvent kept{device_id, {}};
  for (auto& c : convo::convo_list_by_recency(*cache.get())) {
    if (c.device_id != device_id) continue;
    const v1::SessionInfo* known = nullptr;
    if (rep != reported_.end()) {
      known = find_session(rep->second.sessions, c.info.id);
      if (!known) known = find_session(rep->second.ended, c.info.id);
    }
    kept.sessions.push_back(known ? *known : std::move(c.info));
  }
  out.kept.push_back(std::move(kept));
}

ConvoSyncOut ConvoSync::trim_memory(const std::string& device_id) {
  ConvoSyncOut out;
  trim(device_id, out);
  return out;
}

ConvoSyncOut ConvoSync::set_background(bool on) {
  background_ = on;
  std::set<std::string> devices;
  for (auto& v : views_) {
    // This holds back fills only; views still attach while it is off.
    v.fill_allowed = on;
    // A fill found finished earlier looks again: the cache may have lost
    // its oldest blocks since.
    if (on) v.fill_done = false;
    devices.insert(v.device_id);
  }
  // Computers with a session list but no views are included, so that reset_device can make the
  // views they lack.
  for (const auto& [d, rep] : reported_) devices.insert(d);
  ConvoSyncOut out;
  for (const auto& d : devices) reset_device(d, out);
  return out;
}

void ConvoSync::clear_kept() {
  // The rows come back with the computers' next session lists; until then
  // nothing new is kept.
  for (auto& v : views_) forget_loaded(v);
}

// Takes events that arrived on a session's own stream rather than on a view's. They go through the
// same store, and a view is made if the session has none.
ConvoSyncOut ConvoSync::session_events(const std::string& device_id, const std::string& session_id,
                                       std::uint64_t session_number, std::uint32_t stream,
                                       v1::AgentEvents batch) {
  ConvoSyncOut out;
  ConvoStored stored;
  {
    CacheUse cache(cache_.get());
    ConvoView& v = view_of(device_id, session_id, std::nullopt, session_number, cache.get());
    if (!v.session_number) v.session_number = session_number;
    // Any fill request goes out on the given stream, not on the view's.
    stored = convo_store_events(v, cache.get(), std::move(batch), stream);
  }
  out.pages.push_back({session_number, std::move(stored.page), false});
  waiting_.erase(session_number);
  if (stored.fill) out.send.emplace_back(device_id, std::move(*stored.fill));
  return out;
}

}  // namespace tamba::core::history
