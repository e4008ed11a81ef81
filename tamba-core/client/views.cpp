// What the actor does with the sessions layer's answers: messages for the
// computer, re-attach timing, status, rejected input, agent results, the
// session's end, and view frames.
#include <algorithm>

#include "tamba-core/client/actor.hpp"
#include "tamba-core/view/frame.hpp"

namespace tamba::core::client {

namespace {
constexpr Duration kReattachFirst = 150ms;
constexpr Duration kReattachMax = 5s;
}  // namespace

void ClientActor::session_update(const std::string& device_id, SessionUpdate u) {
  auto it = sessions_.find(u.session);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  if (u.attached) {
    s.reattach_at.reset();
    s.reattach_delay = kReattachFirst;
  }
  if (u.attachment_lost) {
    s.reattach_at = now() + s.reattach_delay;
    s.reattach_delay = std::min<Duration>(2 * s.reattach_delay, kReattachMax);
  }
  for (auto& env : u.send) send_to_peer(device_id, std::move(env));
  if (u.screen_changed) dirty_.insert(u.session);
  if (u.status) emit_event(std::move(*u.status));
  if (u.input_rejected) emit_event(event::InputRejected{u.session});
  if (u.action_result) emit_event(std::move(*u.action_result));
  if (u.ended) {
    dirty_.erase(u.session);
    // An ended session's last screen goes out before the end; a gone one has none.
    if (!u.gone) view_publish(u.session, false);
    sessions_.erase(it);
    sess_port_->close(u.session);
    emit_event(event::SessionRemoved{u.session, std::move(*u.ended)});
  }
}

void ClientActor::view_publish(std::uint32_t session, bool force) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  auto v = sess_port_->view_update(session, it->second, force);
  if (!v) return;
  if (v->frame && !v->frame->notices.empty()) {
    Session& s = it->second;
    if (!s.notice_at) s.notice_at = now();
    s.notice_title = v->frame->notices.back().title;
    s.notice_body = v->frame->notices.back().body;
  }
  emit_event(std::move(*v));
}

}  // namespace tamba::core::client
