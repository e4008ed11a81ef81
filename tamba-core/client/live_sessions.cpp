/*
 * Keeps one view for each open session and answers the actor's calls from it. Two maps work
 * together: open_ holds the state by session number, and sessions_ leads from a stream to that
 * number, so opening and closing must change both. Calls that carry only a Session find the view
 * by its stream; when none is open they use the SessionsPort version or give an empty answer.
 * Incoming envelopes go through on_message, which updates the view and sums up the effects in a
 * SessionUpdate. Frames and output acknowledgements are then drawn from the same view on request.
 */
#include "tamba-core/client/live_sessions.hpp"

#include <algorithm>

#include "tamba-term/asks.hpp"
#include "tamba-term/lib.hpp"
#include "tamba-term/screen.hpp"

namespace tamba::core::client {

namespace {
// Saturates instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
std::uint16_t clamp_u16(std::uint32_t n) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 0xffff));
}

term::TermKeyEvent term_key_of(const KeyEvent& key) {
  // Only the low eight bits of mods survive the cast, so 0x101 arrives as 0x01.
  term::TermKeyEvent k = term::term_key_event_new(key.key, static_cast<std::uint8_t>(key.mods));
  k.text = key.text;
  if (key.codepoint) k.unshifted = static_cast<std::int32_t>(*key.codepoint);
  k.action = key.action;
  return k;
}

// Whether the user interface has anything new to take from a frame. What
// the frame took out of the terminal (history rows, a clipboard write) is
// never dropped, and neither is a cursor or title change without row changes.
bool worth_sending(const view::ViewFrame& f, const view::ViewBook& book) {
  // summary_changed comes from the book, not the frame, so the book passed in must be the one this
  // frame was just built with.
  return f.full || !f.changed_rows.empty() || !f.history_rows.empty() ||
         !f.changed_region_rows.empty() || f.clipboard || f.notified || book.summary_changed;
}
}  // namespace

LiveSessions::LiveSessions(const rt::Clock& clock, rt::Random& random)
    : clock_(clock), random_(random) {}

void LiveSessions::open(std::uint32_t session, const Session& s, const std::string& own_name,
                        std::uint32_t device_kind) {
  // Reopening a number under a new stream would otherwise leave the old stream in sessions_, still
  // leading to this session.
  close(session);
  Open o;
  o.view = session_view_new(s.device_id, s.session_id, s.stream, own_name, device_kind, s.rows,
                            s.cols, s.want_control, s.size_mode, random_);
  // The view points at this object's own clock_, so it must not outlive the layer.
  o.view.clock = &clock_;
  sessions_[s.stream] = session;
  open_.insert_or_assign(session, std::move(o));
}

void LiveSessions::close(std::uint32_t session) {
  auto it = open_.find(session);
  if (it == open_.end()) return;
  // The stream is read out of the view, so this erase has to come before the one that destroys the
  // view.
  sessions_.erase(it->second.view.stream);
  open_.erase(it);
}

// Looks up by stream and, as a side effect, refreshes the view's requested size, so even a key
// press or a feature query brings it up to date. The at() call relies on both maps agreeing and
// throws if they don't.
LiveSessions::Open* LiveSessions::find(const Session& s) {
  auto it = sessions_.find(s.stream);
  if (it == sessions_.end()) return nullptr;
  // The actor keeps the size last asked for; the view announces it.
  Open& o = open_.at(it->second);
  o.view.requested_rows = s.rows;
  o.view.requested_cols = s.cols;
  return &o;
}

// The pointers lead into map nodes: opening other sessions leaves them valid, closing or reopening
// their own session does not.
std::vector<SessionView*> LiveSessions::views_of(const std::string& device_id) {
  std::vector<SessionView*> out;
  for (auto& [n, o] : open_)
    if (o.view.device_id == device_id) out.push_back(&o.view);
  return out;
}

const SessionView* LiveSessions::view(std::uint32_t session) const {
  auto it = open_.find(session);
  return it == open_.end() ? nullptr : &it->second.view;
}

proto::v1::Attach LiveSessions::attach_for(const Session& s, const std::string& own_name,
                                           std::uint32_t client_kind) {
  Open* o = find(s);
  if (!o) return SessionsPort::attach_for(s, own_name, client_kind);
  SessionView& v = o->view;
  // The name stored at open may be outdated by now, so it is replaced before the message is built.
  // client_kind only reaches the fallback above.
  v.client_name = own_name;
  Envelope env = session_attach_msg(v);
  proto::v1::Attach a = *env.body.attach();
  // The view was never told about agent_only, so the flag is copied from the session afterwards.
  a.agent_only = s.agent_only;
  return a;
}

std::string LiveSessions::key_input(const Session& s, const KeyEvent& key) {
  Open* o = find(s);
  if (!o) return SessionsPort::key_input(s, key);
  return session_key_input(o->view, term_key_of(key));
}

bool LiveSessions::bracketed_paste(const Session& s) {
  Open* o = find(s);
  if (!o || !o->view.terminal) return false;
  return term::term_bracketed_paste(term::term_screen_reader(*o->view.terminal));
}

bool LiveSessions::has_feature(const Session& s, std::string_view name) {
  Open* o = find(s);
  return o && session_has_feature(o->view, name);
}

std::optional<Envelope> LiveSessions::input(Session& s, std::string bytes) {
  Open* o = find(s);
  if (!o) return SessionsPort::input(s, std::move(bytes));
  return session_send_input(o->view, proto::Bytes::copy(std::string_view(bytes)));
}

std::optional<Envelope> LiveSessions::agent_action(const Session& s, std::uint64_t request_id,
                                                   proto::v1::AgentAction action) {
  Open* o = find(s);
  if (!o) return SessionsPort::agent_action(s, request_id, std::move(action));
  return session_agent_action(o->view, request_id, std::move(action));
}

// Unlike input, this has no base version to fall back on: without a view there is nothing to send.
std::vector<Envelope> LiveSessions::control(const Session& s, bool take, bool polite) {
  Open* o = find(s);
  if (!o) return {};
  return session_resize_msgs(o->view, take, polite);
}

std::optional<Envelope> LiveSessions::size_mode(const Session& s, std::uint32_t mode) {
  Open* o = find(s);
  if (!o) return std::nullopt;
  return session_size_mode_set(o->view, mode);
}

// live is a parameter because the callers differ: on_message passes the layer's own flag, status
// passes the session's attached.
event::SessionState LiveSessions::state_of(std::uint32_t session, const Open& o, bool live) {
  const SessionView& v = o.view;
  event::SessionState st;
  st.session = session;
  st.live = live;
  st.controller_name = v.controller_name;
  st.controller_kind = v.controller_kind;
  st.unacked = v.unacked_count;
  st.you_control = v.you_control;
  st.size_forced = v.size_forced;
  st.size_set_elsewhere = v.size_set_elsewhere;
  st.local_active = v.local_active;
  st.rows = o.rows;
  st.cols = o.cols;
  return st;
}

event::SessionState LiveSessions::status(std::uint32_t session, const Session& s) {
  auto it = open_.find(session);
  if (it == open_.end()) return SessionsPort::status(session, s);
  return state_of(session, it->second, s.attached);
}

std::optional<SessionUpdate> LiveSessions::on_message(const std::string& device_id,
                                                      const Envelope& envelope) {
  auto it = sessions_.find(envelope.stream);
  if (envelope.stream == 0 || it == sessions_.end()) return std::nullopt;
  Open* o = &open_.at(it->second);
  // A known stream arriving from a different computer is ignored, so it can't change this
  // session's view.
  if (o->view.device_id != device_id) return std::nullopt;
  SessionMsgResult r = session_handle_msg(o->view, envelope);
  const auto& body = envelope.body;
  // A restored terminal is new to the user interface: its first frame is whole.
  if (body.snapshot()) o->book = {};
  // The size must be stored before state_of runs below, or the status would still carry the
  // previous one.
  if (const auto* cs = body.control_state()) {
    o->rows = clamp_u16(cs->rows);
    o->cols = clamp_u16(cs->cols);
  }
  SessionUpdate u;
  u.session = it->second;
  u.send = std::move(r.send);
  u.attached = body.attached() != nullptr;
  u.attachment_lost = r.attachment_lost;
  u.screen_changed = r.screen_changed;
  u.status_changed = r.status_changed;
  u.input_rejected = r.input_rejected;
  // A change of live forces a status even if the view reports none: the first Attached turns false
  // into true and sends one, a repeated Attached doesn't by itself. If one message both attaches
  // and loses the attachment, the loss wins.
  const bool was_live = o->live;
  if (u.attached) o->live = true;
  if (u.attachment_lost) o->live = false;
  if (r.status_changed || o->live != was_live) u.status = state_of(u.session, *o, o->live);
  u.agent_events = std::move(r.agent_events);
  if (r.action_result) {
    // The computer answers under the action's id, which is the requester's.
    const std::uint64_t id = r.action_result->id;
    u.action_result = event::AgentActionResult{u.session, id, std::move(*r.action_result)};
  }
  u.gone = r.gone;
  // A session that is gone always ends as "gone", whatever text r.ended holds.
  if (r.gone) {
    u.ended = "gone";
  } else {
    u.ended = std::move(r.ended);
  }
  return u;
}

std::optional<Envelope> LiveSessions::output_ack(std::uint32_t session, const Session& s) {
  auto it = open_.find(session);
  if (it == open_.end() || it->second.view.output_offset <= it->second.acked) return std::nullopt;
  Open& o = it->second;
  // Recorded as soon as the envelope is built, so the caller has to send it. With acked at 300 and
  // output_offset at 500, this call acknowledges 500 and the next returns nothing until more
  // output arrives.
  o.acked = o.view.output_offset;
  Envelope env;
  env.stream = s.stream;
  env.body.set_output_ack({}).seq = o.acked;
  return env;
}

bool LiveSessions::output_held(std::uint32_t session) {
  auto it = open_.find(session);
  return it != open_.end() && it->second.view.terminal &&
         term::term_output_held(*it->second.view.terminal);
}

std::optional<event::ViewUpdate> LiveSessions::view_update(std::uint32_t session, const Session& s,
                                                           bool force) {
  auto it = open_.find(session);
  if (it == open_.end()) return std::nullopt;
  Open& o = it->second;
  // A negative scroll counts as 0; cast directly, -1 would become 4294967295.
  o.book.history_width = s.scroll > 0 ? static_cast<std::uint32_t>(s.scroll) : 0;
  auto frame = view::session_view_frame(o.view.terminal.get(), o.book, force);
  if (!frame || !worth_sending(*frame, o.book)) return std::nullopt;
  return event::ViewUpdate{session, std::make_shared<const view::ViewFrame>(std::move(*frame))};
}

}  // namespace tamba::core::client
