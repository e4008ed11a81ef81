#include "tamba-core/engine/client/live_sessions.hpp"

#include <algorithm>

#include "tamba-term/asks.hpp"
#include "tamba-term/lib.hpp"
#include "tamba-term/screen.hpp"

namespace tamba::core::client {

namespace {
std::uint16_t clamp_u16(std::uint32_t n) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 0xffff));
}

term::TermKeyEvent term_key_of(const KeyEvent& key) {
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
  return f.full || !f.changed_rows.empty() || !f.history_rows.empty() ||
         !f.changed_region_rows.empty() || f.clipboard || f.notified || book.summary_changed;
}

// The session's screen with the size last asked for, which the view announces.
SessionScreen* screen_of(Session& s) {
  if (!s.screen) return nullptr;
  s.screen->view.requested_rows = s.rows;
  s.screen->view.requested_cols = s.cols;
  return s.screen.get();
}

event::SessionState state_of(std::uint32_t session, const SessionScreen& o, bool live) {
  const session_view::SessionView& v = o.view;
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
}  // namespace

LiveSessions::LiveSessions(const rt::Clock& clock, rt::Random& random)
    : clock_(clock), random_(random) {}

void LiveSessions::open(Session& s, const std::string& own_name, std::uint32_t device_kind) {
  auto o = std::make_unique<SessionScreen>();
  o->view =
      session_view::session_view_new(s.device_id, s.session_id, s.stream, own_name, device_kind,
                                     s.rows, s.cols, s.want_control, s.size_mode, random_);
  o->view.clock = &clock_;
  s.screen = std::move(o);
}

proto::v1::Attach LiveSessions::attach_for(Session& s, const std::string& own_name,
                                           std::uint32_t client_kind) {
  SessionScreen* o = screen_of(s);
  if (!o) return SessionsPort::attach_for(s, own_name, client_kind);
  session_view::SessionView& v = o->view;
  v.client_name = own_name;
  Envelope env = session_view::session_attach_msg(v);
  proto::v1::Attach a = *env.body.attach();
  a.agent_only = s.agent_only;
  return a;
}

std::string LiveSessions::key_input(Session& s, const KeyEvent& key) {
  SessionScreen* o = screen_of(s);
  if (!o) return SessionsPort::key_input(s, key);
  return session_view::session_key_input(o->view, term_key_of(key));
}

bool LiveSessions::bracketed_paste(const Session& s) {
  if (!s.screen || !s.screen->view.terminal) return false;
  return term::term_bracketed_paste(term::term_screen_reader(*s.screen->view.terminal));
}

bool LiveSessions::has_feature(const Session& s, std::string_view name) {
  return s.screen && session_view::session_has_feature(s.screen->view, name);
}

std::optional<Envelope> LiveSessions::input(Session& s, std::string bytes) {
  SessionScreen* o = screen_of(s);
  if (!o) return SessionsPort::input(s, std::move(bytes));
  return session_view::session_send_input(o->view, proto::Bytes::copy(std::string_view(bytes)));
}

std::optional<Envelope> LiveSessions::agent_action(Session& s, std::uint64_t request_id,
                                                   proto::v1::AgentAction action) {
  SessionScreen* o = screen_of(s);
  if (!o) return SessionsPort::agent_action(s, request_id, std::move(action));
  return session_view::session_agent_action(o->view, request_id, std::move(action));
}

std::vector<Envelope> LiveSessions::control(Session& s, bool take, bool polite) {
  SessionScreen* o = screen_of(s);
  if (!o) return {};
  return session_view::session_resize_msgs(o->view, take, polite);
}

std::optional<Envelope> LiveSessions::size_mode(Session& s, std::uint32_t mode) {
  SessionScreen* o = screen_of(s);
  if (!o) return std::nullopt;
  return session_view::session_size_mode_set(o->view, mode);
}

event::SessionState LiveSessions::status(std::uint32_t session, const Session& s) {
  if (!s.screen) return SessionsPort::status(session, s);
  return state_of(session, *s.screen, s.attached);
}

std::optional<SessionUpdate> LiveSessions::on_message(Session& s, const Envelope& envelope) {
  SessionScreen* o = s.screen.get();
  if (!o) return std::nullopt;
  session_view::SessionMsgResult r = session_handle_msg(o->view, envelope);
  const auto& body = envelope.body;
  // A restored terminal is new to the user interface: its first frame is whole.
  if (body.snapshot()) o->book = {};
  if (const auto* cs = body.control_state()) {
    o->rows = clamp_u16(cs->rows);
    o->cols = clamp_u16(cs->cols);
  }
  SessionUpdate u;
  u.send = std::move(r.send);
  u.attached = body.attached() != nullptr;
  u.attachment_lost = r.attachment_lost;
  u.screen_changed = r.screen_changed;
  u.status_changed = r.status_changed;
  u.input_rejected = r.input_rejected;
  // The owner moves the live flag when it applies the update.
  const bool was_live = s.reattach.live;
  const bool live = u.attached || (was_live && !u.attachment_lost);
  u.agent_events = std::move(r.agent_events);
  if (r.action_result) {
    // The computer answers under the action's id, which is the requester's.
    const std::uint64_t id = r.action_result->id;
    u.action_result = event::AgentActionResult{0, id, std::move(*r.action_result)};
  }
  u.gone = r.gone;
  if (r.gone) {
    u.ended = "gone";
  } else {
    u.ended = std::move(r.ended);
  }
  if (r.status_changed || live != was_live) u.status = state_of(0, *o, live);
  return u;
}

std::optional<Envelope> LiveSessions::output_ack(Session& s) {
  if (!s.screen || s.screen->view.output_offset <= s.screen->acked) return std::nullopt;
  SessionScreen& o = *s.screen;
  o.acked = o.view.output_offset;
  Envelope env;
  env.stream = s.stream;
  env.body.set_output_ack({}).seq = o.acked;
  return env;
}

bool LiveSessions::output_held(const Session& s) {
  return s.screen && s.screen->view.terminal && term::term_output_held(*s.screen->view.terminal);
}

std::optional<event::ViewUpdate> LiveSessions::view_update(std::uint32_t session, Session& s,
                                                           bool force) {
  if (!s.screen) return std::nullopt;
  SessionScreen& o = *s.screen;
  o.book.history_width = s.scroll > 0 ? static_cast<std::uint32_t>(s.scroll) : 0;
  auto frame = view::session_view_frame(o.view.terminal.get(), o.book, force);
  if (!frame || !worth_sending(*frame, o.book)) return std::nullopt;
  return event::ViewUpdate{session, std::make_shared<const view::ViewFrame>(std::move(*frame))};
}

}  // namespace tamba::core::client
