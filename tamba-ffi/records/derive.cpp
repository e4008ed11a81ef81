#include "tamba-ffi/records/derive.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tamba::ffi {

namespace {

template <std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, std::int32_t code,
                         std::int32_t first, std::string_view fallback) noexcept {
  const std::int64_t k = static_cast<std::int64_t>(code) - first;
  return k >= 0 && k < static_cast<std::int64_t>(N) ? texts[static_cast<std::size_t>(k)] : fallback;
}

}  // namespace

bool view_own_size(bool you_control, std::int32_t control_size, std::int32_t size_mode) noexcept {
  return you_control && (control_size == 2 || (control_size == 0 && size_mode != 1));
}

bool view_host_sized(std::int32_t control_size) noexcept { return control_size != 0; }

void set_session_features(UiSession& session, const std::vector<std::string>& features) {
  const auto has = [&features](std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
  };
  session.can_app = has("app");
  session.can_menu_text = has("menu_text");
  session.can_panels = has("panels");
  session.can_lists = has("lists");
  session.can_send_queued = has("send_queued");
  session.can_typed_draft = has("typed_draft");
}

void set_session_progress(UiSession& session,
                          const std::optional<TermProgressReading>& progress) noexcept {
  if (!progress) {
    session.progress_state = 0;
    session.progress_percent = -1;
    return;
  }
  // The state comes from the computer; the largest one must not wrap into
  // a negative number.
  const std::int32_t state = progress->state;
  session.progress_state = state == std::numeric_limits<std::int32_t>::max() ? state : state + 1;
  session.progress_percent = progress->percent;
}

void set_session_notice(UiSession& session, std::optional<TermNoticeReading> notice) {
  if (!notice) {
    session.notice_at_ms = 0;
    session.notice_title.clear();
    session.notice_body.clear();
    return;
  }
  session.notice_at_ms = saturate_i64(notice->at_ms);
  session.notice_title = std::move(notice->title);
  session.notice_body = std::move(notice->body);
}

std::pair<std::int32_t, bool> battery_fields(
    const std::optional<BatteryReading>& battery) noexcept {
  if (!battery) return {-1, false};
  return {static_cast<std::int32_t>(std::min<std::uint32_t>(battery->percent, 100)),
          battery->on_power};
}

std::string_view push_kind_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 4> kTexts = {"approval", "done", "bell", "done"};
  return text_of(kTexts, code, 1, "");
}

bool push_quiet(std::int32_t code) noexcept { return code == 4; }

bool fs_read_eof(std::int64_t offset, std::uint64_t read, std::int64_t size) noexcept {
  // In 128 bits so that no offset or count can wrap past the size.
  const __int128 end = static_cast<__int128>(offset) + static_cast<__int128>(read);
  return end >= size;
}

std::int64_t saturate_i64(std::uint64_t v) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

std::string_view action_outcome_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 4> kTexts = {"ok", "stale", "busy", "failed"};
  return text_of(kTexts, code, 0, "unsupported");
}

std::string_view panel_note_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 3> kTexts = {"api_billed", "codex_api_key",
                                                             "no_quota"};
  return text_of(kTexts, code, 1, "");
}

std::string_view voice_state_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 5> kTexts = {"opening", "loading", "listening",
                                                             "done", "failed"};
  return text_of(kTexts, code, 0, "");
}

std::string_view computer_status_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "offline",  "connecting", "online",       "paused",
      "unpaired", "approval",   "update_there", "update_here"};
  return text_of(kTexts, code, 0, "offline");
}

std::string_view activity_kind_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 10> kTexts = {
      "peer_connected", "peer_disconnected", "control_taken",    "session_started", "session_ended",
      "spawned",        "pause_changed",     "control_released", "server_changed",  "paired"};
  return text_of(kTexts, code, 1, "");
}

std::string_view agent_state_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 4> kTexts = {"idle", "working", "approval",
                                                             "choice"};
  return text_of(kTexts, code, 1, "unknown");
}

std::string_view pairing_state_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 5> kTexts = {
      "searching", "connecting", "waiting_approval", "paired", "failed"};
  return text_of(kTexts, code, 0, "failed");
}

std::string_view transfer_state_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 4> kTexts = {"running", "done", "failed",
                                                             "cancelled"};
  return text_of(kTexts, code, 0, "running");
}

std::string_view tool_kind_name(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 8> kTexts = {"other", "read",  "search", "edit",
                                                             "run",   "write", "fetch",  "task"};
  return text_of(kTexts, code, 0, "other");
}

std::string_view notice_kind_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "compacted",   "interrupted", "new_conversation", "task_done",
      "task_failed", "withdrawn",   "command_output"};
  return text_of(kTexts, code, 1, "");
}

std::string_view plan_state_text(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 2> kTexts = {"in_progress", "done"};
  return text_of(kTexts, code, 1, "pending");
}

std::int32_t open_list_kind(std::int32_t kind) noexcept {
  return kind >= 0 && kind <= 2 ? kind : 0;
}

std::int32_t row_shape(std::int32_t shape) noexcept { return shape >= 0 && shape <= 3 ? shape : 0; }

std::vector<UiPair> sorted_settings(const std::map<std::string, std::string>& settings) {
  // std::map orders std::string keys byte-wise already.
  std::vector<UiPair> out;
  out.reserve(settings.size());
  for (const auto& [key, value] : settings) out.push_back(UiPair{key, value});
  return out;
}

void sort_forwards(std::vector<UiForward>& forwards) {
  // std::string compares as unsigned bytes, which is the byte order wanted.
  std::stable_sort(forwards.begin(), forwards.end(), [](const UiForward& a, const UiForward& b) {
    return a.device_id != b.device_id ? a.device_id < b.device_id : a.remote_port < b.remote_port;
  });
}

bool RepeatFilter::admit(const UiCoreEvent& event) {
  if (const auto* s = std::get_if<core_event::ServerState>(&event.event)) {
    if (server_ && *server_ == *s) return false;
    server_ = *s;
    return true;
  }
  if (const auto* w = std::get_if<core_event::Wake>(&event.event)) {
    auto [it, fresh] = wakes_.try_emplace(w->wake.device_id, w->wake);
    if (fresh) return true;
    if (it->second == w->wake) return false;
    it->second = w->wake;
    return true;
  }
  return true;
}

}  // namespace tamba::ffi
