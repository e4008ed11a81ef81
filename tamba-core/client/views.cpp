// What the actor does with the sessions layer's answers: messages for the
// computer, re-attach timing, status and end reports, and view frames.
#include <algorithm>

#include "tamba-core/client/actor.hpp"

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
  if (u.status_changed || u.attachment_lost) emit_event(event::SessionState{u.session, u.live});
  if (u.ended) {
    // Its last screen goes out before the end.
    dirty_.erase(u.session);
    view_publish(u.session, false);
    sessions_.erase(it);
    sess_port_->close(u.session);
    emit_event(event::SessionRemoved{u.session, std::move(*u.ended)});
  }
}

void ClientActor::view_publish(std::uint32_t session, bool force) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  if (auto v = sess_port_->view_update(session, it->second, force)) emit_event(std::move(*v));
}

}  // namespace tamba::core::client
