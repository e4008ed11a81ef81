// Fields that the stream items and results derive from codes and flags
// rather than copy: texts of enumeration codes, capped numbers and the
// view-state flags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-ffi/records/admin_events.hpp"
#include "tamba-ffi/records/api_records.hpp"
#include "tamba-ffi/records/core_events.hpp"

namespace tamba::ffi {

// `own_size` of a view state: this client controls the session and the
// session keeps the client's size (ControlState size 2, or size 0 while the
// view's size mode is not 1).
bool view_own_size(bool you_control, std::int32_t control_size, std::int32_t size_mode) noexcept;
// `host_sized`: the computer decides the size (ControlState size not 0).
bool view_host_sized(std::int32_t control_size) noexcept;

// A session's terminal progress and notice, as the computer reports them.
struct TermProgressReading {
  std::int32_t state = 0;
  std::int32_t percent = 0;
};
struct TermNoticeReading {
  std::uint64_t at_ms = 0;
  std::string title;
  std::string body;
};

// The `can_*` flags of a session from its feature names.
void set_session_features(UiSession& session, const std::vector<std::string>& features);
// `progress_state` is the state plus one (0 without progress) and
// `progress_percent` the percentage (-1 without progress).
void set_session_progress(UiSession& session,
                          const std::optional<TermProgressReading>& progress) noexcept;
// `notice_at_ms`, `notice_title` and `notice_body`: 0 and empty without a notice.
void set_session_notice(UiSession& session, std::optional<TermNoticeReading> notice);

// The battery of a session list as `battery_percent` and `on_power`:
// capped at 100, or -1 and false when the computer reports no battery.
struct BatteryReading {
  std::uint32_t percent = 0;
  bool on_power = false;
};
std::pair<std::int32_t, bool> battery_fields(const std::optional<BatteryReading>& battery) noexcept;

// `kind` of a push by its kind code: 1 "approval", 2 and 4 "done", 3 "bell",
// anything else empty; `quiet` is kind code 4.
std::string_view push_kind_text(std::int32_t code) noexcept;
bool push_quiet(std::int32_t code) noexcept;

// `eof` of a file read: the offset plus the bytes read reach the size.
bool fs_read_eof(std::int64_t offset, std::uint64_t read, std::int64_t size) noexcept;

// An unsigned counter in a signed 64-bit field: saturates, never wraps.
std::int64_t saturate_i64(std::uint64_t v) noexcept;

// Texts of codes. Unknown codes take the fallback each names.
std::string_view action_outcome_text(std::int32_t code) noexcept;   // else "unsupported"
std::string_view panel_note_text(std::int32_t code) noexcept;       // else ""
std::string_view voice_state_text(std::int32_t code) noexcept;      // else ""
std::string_view computer_status_text(std::int32_t code) noexcept;  // else "offline"
std::string_view activity_kind_text(std::int32_t code) noexcept;    // else ""
std::string_view agent_state_text(std::int32_t code) noexcept;      // else "unknown"
std::string_view pairing_state_text(std::int32_t code) noexcept;    // else "failed"
std::string_view transfer_state_text(std::int32_t code) noexcept;   // else "running"
std::string_view tool_kind_name(std::int32_t code) noexcept;        // else "other"
std::string_view notice_kind_text(std::int32_t code) noexcept;      // else ""
std::string_view plan_state_text(std::int32_t code) noexcept;       // else "pending"

// `kind` of an open list (0 to 2) and `shape` of its rows (0 to 3); any
// other number becomes 0.
std::int32_t open_list_kind(std::int32_t kind) noexcept;
std::int32_t row_shape(std::int32_t shape) noexcept;

// The daemon's settings as `values` of a Settings item, in ascending byte
// order of the key.
std::vector<UiPair> sorted_settings(const std::map<std::string, std::string>& settings);

// Lists of forwards go out in ascending byte order of `device_id`, and for
// one computer in ascending `remote_port`.
void sort_forwards(std::vector<UiForward>& forwards);

// ServerState and Wake items go out only when they differ from the one last
// posted (Wake: for the same computer). Not thread-safe; one per stream.
class RepeatFilter {
 public:
  // True when the item should be posted; remembers it.
  bool admit(const UiCoreEvent& event);

 private:
  std::optional<core_event::ServerState> server_;
  std::map<std::string, UiWake> wakes_;
};

}  // namespace tamba::ffi
