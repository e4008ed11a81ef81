#include "tamba-core/engine/client/sessions.hpp"

#include <algorithm>

#include "tamba-core/engine/client/texts.hpp"
#include "tamba-core/session/session_ops/images.hpp"
#include "tamba-core/session/session_ops/paths.hpp"
#include "tamba-core/session/session_ops/typed_text.hpp"
#include "tamba-core/session/view/frame.hpp"

namespace tamba::core::client {

namespace {
using namespace std::chrono_literals;
constexpr rt::Clock::Duration kNoticeWait = 2s;
constexpr std::uint32_t kMaxKeyRepeat = 400;

std::uint32_t attach_kind(std::uint32_t device_kind) { return device_kind == 3 ? 3 : 2; }
}  // namespace

Sessions::Sessions(std::shared_ptr<SessionsPort> port, rt::Random& random)
    : port_(std::move(port)), random_(random) {}

Session* Sessions::find(std::uint32_t session) {
  auto it = table_.find(session);
  return it == table_.end() ? nullptr : &it->second;
}

const Session* Sessions::find(std::uint32_t session) const {
  auto it = table_.find(session);
  return it == table_.end() ? nullptr : &it->second;
}

bool Sessions::on_device(const std::string& device_id) const {
  return std::any_of(table_.begin(), table_.end(),
                     [&](const auto& kv) { return kv.second.device_id == device_id; });
}

std::vector<session_view::SessionView*> Sessions::views_of(const std::string& device_id) {
  std::vector<session_view::SessionView*> out;
  for (auto& [n, s] : table_) {
    if (s.device_id == device_id && s.screen) out.push_back(&s.screen->view);
  }
  return out;
}

Session& Sessions::insert(std::uint32_t session, Session s) {
  if (auto it = table_.find(session); it != table_.end()) streams_.erase(it->second.stream);
  streams_[s.stream] = session;
  return table_.insert_or_assign(session, std::move(s)).first->second;
}

void Sessions::erase(std::map<std::uint32_t, Session>::iterator it) {
  streams_.erase(it->second.stream);
  dirty_.erase(it->first);
  table_.erase(it);
}

SessionsOut Sessions::open(msg::OpenSession m, bool linked, const std::string& own_name,
                           std::uint32_t device_kind) {
  SessionsOut out;
  Session s;
  s.device_id = m.device_id;
  s.session_id = std::move(m.session_id);
  s.stream = next_stream_++;
  s.client_instance = random_.next_u64();
  s.cols = m.cols;
  s.rows = m.rows;
  s.size_mode = m.size_mode;
  s.want_control = m.want_control;
  s.agent_only = m.agent_only;
  port_->open(s, own_name, device_kind);
  Session& in = insert(m.session, std::move(s));
  if (!linked) {
    out.connect.push_back(std::move(m.device_id));
    return out;
  }
  Envelope env;
  env.stream = in.stream;
  env.body.set_attach(port_->attach_for(in, own_name, attach_kind(device_kind)));
  in.attached = true;
  out.send.emplace_back(in.device_id, std::move(env));
  return out;
}

void Sessions::input_into(SessionsOut& out, std::uint32_t session, std::string bytes) {
  Session* s = find(session);
  if (!s || bytes.empty()) return;
  if (auto env = port_->input(*s, std::move(bytes)))
    out.send.emplace_back(s->device_id, std::move(*env));
}

SessionsOut Sessions::on(msg::SendInput m) {
  SessionsOut out;
  input_into(out, m.session, std::move(m.bytes));
  return out;
}

SessionsOut Sessions::on(msg::SendKey m) {
  SessionsOut out;
  Session* s = find(m.session);
  if (!s) return out;
  const std::string one = port_->key_input(*s, m.key);
  if (one.empty()) return out;
  const std::uint32_t n = m.repeat == 0 ? 1 : std::min(m.repeat, kMaxKeyRepeat);
  std::string bytes;
  bytes.reserve(one.size() * n);
  for (std::uint32_t i = 0; i < n; ++i) bytes += one;
  input_into(out, m.session, std::move(bytes));
  return out;
}

SessionsOut Sessions::on(msg::SendText m) {
  SessionsOut out;
  Session* s = find(m.session);
  if (!s) return out;
  std::string bytes = session_ops::typed_text_input(m.text, port_->bracketed_paste(*s));
  if (m.submit) bytes += port_->key_input(*s, KeyEvent{"Enter", 0});
  input_into(out, m.session, std::move(bytes));
  return out;
}

SessionsOut Sessions::on(msg::InsertPaths m) {
  SessionsOut out;
  const Session* s = find(m.session);
  if (!s) return out;
  if (auto text = session_ops::session_paths_text(m.paths, port_->bracketed_paste(*s)))
    input_into(out, m.session, std::move(*text));
  return out;
}

SessionsOut Sessions::on(msg::ResizeSession m) {
  SessionsOut out;
  Session* s = find(m.session);
  if (!s) return out;
  s->cols = std::max<std::uint16_t>(m.cols, 2);
  s->rows = std::max<std::uint16_t>(m.rows, 2);
  // Size mode 1 follows the computer's size.
  if (!s->attached || s->size_mode == 1) return out;
  Envelope env;
  env.stream = s->stream;
  auto& r = env.body.set_resize({});
  r.cols = s->cols;
  r.rows = s->rows;
  r.mode = static_cast<decltype(r.mode)>(s->size_mode);
  out.send.emplace_back(s->device_id, std::move(env));
  return out;
}

SessionsOut Sessions::on(msg::ScrollSession m) {
  if (Session* s = find(m.session)) {
    s->scroll = m.scroll;
    mark_dirty(m.session);
  }
  return {};
}

SessionsOut Sessions::on(msg::SetControl m) {
  SessionsOut out;
  if (Session* s = find(m.session)) {
    for (auto& env : port_->control(*s, m.take, m.polite))
      out.send.emplace_back(s->device_id, std::move(env));
  }
  return out;
}

SessionsOut Sessions::on(msg::HandBackControl m) {
  SessionsOut out;
  if (Session* s = find(m.session)) {
    s->control_held = false;
    Envelope env;
    env.stream = s->stream;
    env.body.set_control_request({}).hand_back = true;
    out.send.emplace_back(s->device_id, std::move(env));
  }
  return out;
}

SessionsOut Sessions::on(msg::SetSizeMode m) {
  SessionsOut out;
  if (Session* s = find(m.session)) {
    auto env = port_->size_mode(*s, m.mode);
    s->size_mode = m.mode;
    if (env) out.send.emplace_back(s->device_id, std::move(*env));
  }
  return out;
}

SessionsOut Sessions::redraw(msg::RedrawSession m, Instant now) {
  const Session* s = find(m.session);
  if (!s) return {};
  event::SessionState st = port_->status(m.session, *s);
  SessionsOut out = publish(m.session, true, now);
  out.events.emplace_back(std::move(st));
  return out;
}

SessionsOut Sessions::on(msg::AgentAction m) {
  SessionsOut out;
  Session* s = find(m.session);
  std::optional<Envelope> env;
  if (s) env = port_->agent_action(*s, m.request_id, std::move(m.action));
  if (!env) {
    // Nothing will answer it: the requester hears at once that it failed.
    event::AgentActionResult r{m.session, m.request_id, {}};
    r.result.id = m.request_id;
    r.result.outcome = kAgentOutcomeFailed;
    r.result.message = text_agent_not_connected();
    out.events.emplace_back(std::move(r));
    return out;
  }
  out.send.emplace_back(s->device_id, std::move(*env));
  return out;
}

SessionsOut Sessions::on(msg::SendImages m) {
  proto::v1::Send send;
  send.text = std::move(m.prompt);
  send.force = m.flag;
  send.images = std::move(m.files);
  send.replaces = std::move(m.replaces);
  const Session* s = find(m.session);
  const bool takes = s && port_->has_feature(*s, "send_images");
  proto::v1::AgentAction action;
  action.action.set_send(session_ops::session_images_send(std::move(send), takes));
  return on(msg::AgentAction{std::move(action), m.request_id, m.session});
}

SessionsOut Sessions::end_session(msg::EndSession m, bool linked) {
  SessionsOut out;
  if (!linked) {
    out.events.emplace_back(event::ErrorText{text_unreachable(), std::move(m.device_id)});
    return out;
  }
  Envelope env;
  auto& b = env.body.set_end_session({});
  b.session_id = std::move(m.session_id);
  b.device_id = m.device_id;
  out.send.emplace_back(std::move(m.device_id), std::move(env));
  return out;
}

SessionsOut Sessions::set_note(msg::SetSessionNote m, bool linked) {
  SessionsOut out;
  if (!linked) {
    out.events.emplace_back(event::ErrorText{text_unreachable(), std::move(m.device_id)});
    return out;
  }
  Envelope env;
  auto& b = env.body.set_set_note({});
  b.session_id = std::move(m.session_id);
  b.note = std::move(m.note);
  b.device_id = m.device_id;
  out.send.emplace_back(std::move(m.device_id), std::move(env));
  return out;
}

std::optional<SessionUpdate> Sessions::take(const std::string& device_id,
                                            const Envelope& envelope) {
  if (envelope.stream == 0) return std::nullopt;
  auto it = streams_.find(envelope.stream);
  if (it == streams_.end()) return std::nullopt;
  const std::uint32_t n = it->second;
  Session& s = table_.at(n);
  // Another computer's envelope on a number that is this one's.
  if (s.device_id != device_id) return std::nullopt;
  auto u = port_->on_message(s, envelope);
  if (!u) return std::nullopt;
  u->session = n;
  if (u->status) u->status->session = n;
  if (u->action_result) u->action_result->session = n;
  return u;
}

SessionsOut Sessions::update(const std::string& device_id, SessionUpdate u, Instant now) {
  SessionsOut out;
  auto it = table_.find(u.session);
  if (it == table_.end()) return out;
  Session& s = it->second;
  if (u.attached) s.reattach.on_attached();
  if (u.attachment_lost) s.reattach.on_lost(now);
  for (auto& env : u.send) out.send.emplace_back(device_id, std::move(env));
  if (u.screen_changed) dirty_.insert(u.session);
  if (u.status) out.events.emplace_back(std::move(*u.status));
  if (u.input_rejected) out.events.emplace_back(event::InputRejected{u.session});
  if (u.action_result) out.events.emplace_back(std::move(*u.action_result));
  if (u.ended) {
    dirty_.erase(u.session);
    // An ended session's last screen goes out before the end; a gone one has none.
    if (!u.gone) publish_into(out, u.session, false, now);
    erase(it);
    out.events.emplace_back(event::SessionRemoved{u.session, std::move(*u.ended)});
  }
  return out;
}

SessionsOut Sessions::publish(std::uint32_t session, bool force, Instant now) {
  SessionsOut out;
  publish_into(out, session, force, now);
  return out;
}

void Sessions::publish_into(SessionsOut& out, std::uint32_t session, bool force, Instant now) {
  auto it = table_.find(session);
  if (it == table_.end()) return;
  Session& s = it->second;
  auto v = port_->view_update(session, s, force);
  if (!v) return;
  if (v->frame && !v->frame->notices.empty()) {
    if (!s.notice_at) s.notice_at = now;
    s.notice_title = v->frame->notices.back().title;
    s.notice_body = v->frame->notices.back().body;
  }
  out.events.emplace_back(std::move(*v));
}

std::optional<Sessions::Instant> Sessions::next_flush(Instant now) {
  if (dirty_.empty()) return std::nullopt;
  const bool held = std::any_of(dirty_.begin(), dirty_.end(), [this](std::uint32_t n) {
    const Session* s = find(n);
    return s && port_->output_held(*s);
  });
  return term::pace_next_deadline(pace_, now, held);
}

SessionsOut Sessions::flush(Instant now) {
  SessionsOut out;
  for (auto n : std::exchange(dirty_, {})) {
    publish_into(out, n, false, now);
    // What the terminal took is acknowledged once shown, so the computer
    // can pace its output to what this device keeps up with.
    Session* s = find(n);
    if (!s) continue;
    if (auto ack = port_->output_ack(*s)) out.send.emplace_back(s->device_id, std::move(*ack));
  }
  pace_.last_flush = now;
  pace_.first_pending.reset();
  return out;
}

SessionsOut Sessions::attach_all(const std::string& device_id, const std::string& own_name,
                                 std::uint32_t client_kind) {
  SessionsOut out;
  for (auto& [n, s] : table_) {
    if (s.device_id != device_id) continue;
    Envelope env;
    env.stream = s.stream;
    env.body.set_attach(port_->attach_for(s, own_name, client_kind));
    out.send.emplace_back(device_id, std::move(env));
    s.attached = true;
  }
  return out;
}

SessionsOut Sessions::tick(Instant now, const Linked& linked, const std::string& own_name,
                           std::uint32_t client_kind) {
  SessionsOut out;
  for (auto& [n, s] : table_) {
    if (s.notice_at && now - *s.notice_at > kNoticeWait) {
      s.notice_at.reset();
      out.events.emplace_back(event::SessionNotice{n, std::exchange(s.notice_title, {}),
                                                   std::exchange(s.notice_body, {})});
    }
    if (!s.reattach.due(now) || !linked(s.device_id)) continue;
    s.reattach.deadline.reset();
    Envelope env;
    env.stream = s.stream;
    env.body.set_attach(port_->attach_for(s, own_name, client_kind));
    out.send.emplace_back(s.device_id, std::move(env));
    s.attached = true;
  }
  return out;
}

void Sessions::reattach_now(Instant now) {
  for (auto& [n, s] : table_) {
    if (s.reattach.deadline) s.reattach.deadline = now;
  }
}

SessionsOut Sessions::unpaired(const std::string& device_id) {
  SessionsOut out;
  for (auto it = table_.begin(); it != table_.end();) {
    auto next = std::next(it);
    if (it->second.device_id == device_id) {
      out.events.emplace_back(event::SessionRemoved{it->first, "unpaired"});
      erase(it);
    }
    it = next;
  }
  return out;
}

SessionsOut Sessions::close(std::uint32_t session) {
  SessionsOut out;
  dirty_.erase(session);
  auto it = table_.find(session);
  if (it == table_.end()) return out;
  Envelope env;
  env.stream = it->second.stream;
  env.body.set_detach({});
  out.send.emplace_back(it->second.device_id, std::move(env));
  erase(it);
  return out;
}

}  // namespace tamba::core::client
