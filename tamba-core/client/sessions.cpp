#include "tamba-core/client/sessions.hpp"

#include <algorithm>

#include "tamba-core/view/frame.hpp"

namespace tamba::core::client {

namespace {
using namespace std::chrono_literals;
constexpr rt::Clock::Duration kReattachFirst = 150ms;
constexpr rt::Clock::Duration kReattachMax = 5s;
constexpr rt::Clock::Duration kNoticeWait = 2s;
}  // namespace

Sessions::Sessions(std::shared_ptr<SessionsPort> port) : port_(std::move(port)) {}

Session* Sessions::find(std::uint32_t session) {
  auto it = table_.find(session);
  return it == table_.end() ? nullptr : &it->second;
}

bool Sessions::on_device(const std::string& device_id) const {
  return std::any_of(table_.begin(), table_.end(),
                     [&](const auto& kv) { return kv.second.device_id == device_id; });
}

SessionsOut Sessions::update(const std::string& device_id, SessionUpdate u, Instant now) {
  SessionsOut out;
  auto it = table_.find(u.session);
  if (it == table_.end()) return out;
  Session& s = it->second;
  if (u.attached) {
    s.reattach_at.reset();
    s.reattach_delay = kReattachFirst;
  }
  if (u.attachment_lost) {
    s.reattach_at = now + s.reattach_delay;
    s.reattach_delay = std::min<rt::Clock::Duration>(2 * s.reattach_delay, kReattachMax);
  }
  for (auto& env : u.send) out.send.emplace_back(device_id, std::move(env));
  if (u.screen_changed) dirty_.insert(u.session);
  if (u.status) out.events.emplace_back(std::move(*u.status));
  if (u.input_rejected) out.events.emplace_back(event::InputRejected{u.session});
  if (u.action_result) out.events.emplace_back(std::move(*u.action_result));
  if (u.ended) {
    dirty_.erase(u.session);
    // An ended session's last screen goes out before the end; a gone one has none.
    if (!u.gone) publish_into(out, u.session, false, now);
    table_.erase(u.session);
    port_->close(u.session);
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
  auto v = port_->view_update(session, it->second, force);
  if (!v) return;
  if (v->frame && !v->frame->notices.empty()) {
    Session& s = it->second;
    if (!s.notice_at) s.notice_at = now;
    s.notice_title = v->frame->notices.back().title;
    s.notice_body = v->frame->notices.back().body;
  }
  out.events.emplace_back(std::move(*v));
}

SessionsOut Sessions::flush(Instant now) {
  SessionsOut out;
  for (auto n : std::exchange(dirty_, {})) {
    publish_into(out, n, false, now);
    // What the terminal took is acknowledged once shown, so the computer
    // can pace its output to what this device keeps up with.
    auto it = table_.find(n);
    if (it == table_.end()) continue;
    if (auto ack = port_->output_ack(n, it->second))
      out.send.emplace_back(it->second.device_id, std::move(*ack));
  }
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

SessionsOut Sessions::tick(Instant now, const std::function<bool(const std::string&)>& linked,
                           const std::string& own_name, std::uint32_t client_kind) {
  SessionsOut out;
  for (auto& [n, s] : table_) {
    if (s.notice_at && now - *s.notice_at > kNoticeWait) {
      s.notice_at.reset();
      out.events.emplace_back(event::SessionNotice{n, std::exchange(s.notice_title, {}),
                                                   std::exchange(s.notice_body, {})});
    }
    if (!s.reattach_at || *s.reattach_at > now || !linked(s.device_id)) continue;
    s.reattach_at.reset();
    Envelope env;
    env.stream = s.stream;
    env.body.set_attach(port_->attach_for(s, own_name, client_kind));
    out.send.emplace_back(s.device_id, std::move(env));
    s.attached = true;
  }
  return out;
}

SessionsOut Sessions::unpaired(const std::string& device_id) {
  SessionsOut out;
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second.device_id == device_id) {
      out.events.emplace_back(event::SessionRemoved{it->first, "unpaired"});
      dirty_.erase(it->first);
      port_->close(it->first);
      it = table_.erase(it);
    } else {
      ++it;
    }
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
  table_.erase(it);
  port_->close(session);
  return out;
}

}  // namespace tamba::core::client
