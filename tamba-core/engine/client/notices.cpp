#include "tamba-core/engine/client/notices.hpp"

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
}

Notice notice_in(const std::string& device_id, const Envelope& env) {
  if (env.stream != 0) return {};
  const auto& body = env.body;
  if (const auto* r = body.spawn_result()) {
    return {true, event::SpawnResult{device_id, r->error, r->error_code, r->session_id}};
  }
  if (const auto* r = body.restore_result()) {
    return {true, event::RestoreResult{device_id, r->error, r->error_code, r->started}};
  }
  if (const auto* o = body.spawn_options()) {
    return {true, event::SpawnOptionsEv{device_id, *o}};
  }
  if (const auto* u = body.update_progress()) {
    event::UpdateProgressEv ev{device_id, *u};
    ev.progress.device_id = device_id;
    return {true, std::move(ev)};
  }
  if (const auto* e = body.error()) {
    return {true, event::ErrorText{e->message, device_id}};
  }
  if (const auto* w = body.wake_result()) {
    log::debug(kTarget, "wake request answered",
               {{"device", device_id}, {"sent", w->sent}, {"error", w->error}});
    return {true, std::nullopt};
  }
  return {};
}

}  // namespace tamba::core::client
