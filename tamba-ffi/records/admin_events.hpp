// The items of the admin_start stream: UiAdminEvent and the records nested
// in it. Members are the fields, in the order the user interface reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamba-ffi/records/api_records.hpp"
#include "tamba-ffi/records/core_events.hpp"
#include "tamba-ffi/records/record.hpp"

namespace tamba::ffi {

// Shared by UiDaemonStatus::connected and the Sessions, Peers and PairProgress events, so a field
// added or moved here changes all four layouts.
struct UiDaemonPeer {
  using ui_record = void;
  std::string device_id;
  std::string name;
  std::int32_t kind = 0;
  std::string fingerprint;
  bool online = false;
  std::string path;
  std::string address;
  // Both times are signed milliseconds with a default of 0, so a value left unset cannot be told
  // from a stored 0.
  std::int64_t paired_at_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::string app_version;
};

// Fields 18 to 24 come from the `power` member of StatusReply, or from an
// empty one when the reply has none.
struct UiDaemonStatus {
  using ui_record = void;
  std::string device_id;
  std::string device_name;
  std::string fingerprint;
  std::string version;
  bool paused = false;
  std::int64_t paused_until_ms = 0;
  // Plain counts; the peers themselves travel in `connected` below.
  std::uint32_t sessions = 0;
  std::uint32_t clients = 0;
  std::string server_url;
  bool server_connected = false;
  std::uint32_t lan_port = 0;
  bool pair_window_open = false;
  // Whole peer records are nested here in mid-record, so their fields come before account_email
  // and the rest.
  std::vector<UiDaemonPeer> connected;
  std::string account_email;
  std::string server_problem;
  std::string server_problem_message;
  bool server_official = false;
  // Field 18, where the power group begins. A member inserted above would shift the numbering
  // through lid_text, field 24.
  bool holding = false;
  std::string availability_text;
  bool has_battery = false;
  std::uint32_t network_wake = 0;
  bool has_lid = false;
  bool lid_holding = false;
  std::string lid_text;
};

// Carried by value in the SpawnOptions event. It reuses UiTerminalApp, UiHarness, UiLaunchCommand
// and UiHarnessModels, so edits to those records reach this stream too.
struct UiAdminSpawnOptions {
  using ui_record = void;
  bool allowed = false;
  bool launch_editable = false;
  std::string default_cwd;
  std::vector<std::string> recent_dirs;
  std::vector<UiTerminalApp> terminal_apps;
  bool has_display = false;
  std::vector<UiHarness> harnesses;
  std::vector<UiLaunchCommand> launch_commands;
  std::vector<UiHarnessModels> models;
  // Has the same type as `harnesses`, so filling the two lists the wrong way round would still
  // compile.
  std::vector<UiHarness> harness_profiles;
};

struct UiAccountDeviceInfo {
  using ui_record = void;
  std::string device_id;
  std::int32_t kind = 0;
  std::string platform;
  std::string model;
  bool online = false;
  bool me = false;
  std::int64_t last_seen_ms = 0;
};

// The account's whole state in one record, carried by the AccountState event. The check_ members
// sit between the device list and `done`, and moving them would change the order in which fields
// are read.
struct UiAccountState {
  using ui_record = void;
  std::string email;
  std::string account_id;
  std::string code_sent_to;
  bool busy = false;
  // The text comes before the code here, while admin_event::Error has the code first. Both are
  // strings, so the compiler will not catch a swap.
  std::string error;
  std::string error_code;
  std::vector<UiAccountDeviceInfo> devices;
  bool has_password = false;
  std::string check_email;
  bool check_exists = false;
  bool check_has_password = false;
  std::string done;
};

// One of the daemon's sessions as the administration task makes it.
struct UiDaemonSession {
  using ui_record = void;
  std::string id;
  std::string title;
  std::string cwd;
  std::string command;
  std::string program;
  std::string host_device_id;
  std::string host_device_name;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::int64_t started_at_ms = 0;
  std::int64_t last_output_ms = 0;
  // Held by value, so a session always carries a harness record, if need be a default one; there
  // is no separate state for "none".
  UiHarness harness;
  std::string preview;
  std::uint32_t clients = 0;
  std::string controller_name;
  // An integer beside the controller's name, with 0 as its default.
  std::int32_t controller_kind = 0;
  bool headless = false;
  std::string agent_status;
  std::string spawned_by;
  std::string name;
  std::string note;
  std::string xx_version;
  bool outdated = false;
  std::string conversation;
  bool app_can_open = false;
  std::string app_link;
  std::int32_t app_state = 0;
  std::string project_id;
  bool project_pinned = false;
  std::int64_t ended_at_ms = 0;
};

// The variants of UiAdminEvent, in tag order.
namespace admin_event {
// Has no fields, so the event consists of its tag alone. It still needs a type of its own to fill
// a place in the variant.
struct Connected {
  using ui_record = void;
};
struct Disconnected {
  using ui_record = void;
  std::string message;
};
struct Status {
  using ui_record = void;
  UiDaemonStatus status;
};
struct Sessions {
  using ui_record = void;
  bool all_devices = false;
  std::vector<UiDaemonSession> sessions;
  bool paused = false;
  // Full peer records rather than ids, so a reader needs no earlier Peers event to describe them.
  std::vector<UiDaemonPeer> unreachable;
};
struct Peers {
  using ui_record = void;
  std::vector<UiDaemonPeer> peers;
};
struct PairInfo {
  using ui_record = void;
  std::string code;
  std::string qr;
  std::int64_t expires_at_ms = 0;
  std::string fingerprint;
};
// Carries the request_id that PairDecision also has, which lets a reader match a decision to its
// request.
struct PairRequest {
  using ui_record = void;
  std::string request_id;
  std::string device_name;
  std::int32_t device_kind = 0;
  std::string sas;
  std::string fingerprint;
  std::string address;
  std::string vouched_by;
};
struct PairDecision {
  using ui_record = void;
  std::string request_id;
  // Two independent flags, both false by default, so the type itself does not rule out both being
  // set.
  bool allow = false;
  bool withdrawn = false;
};
struct PairProgress {
  using ui_record = void;
  std::int32_t state = 0;
  std::string sas;
  std::string message;
  std::string reason;
  // Optional, so a missing peer differs from a peer whose fields hold their defaults.
  std::optional<UiDaemonPeer> peer;
};
// Build with sorted_settings: the pairs in ascending byte order of the key.
struct Settings {
  using ui_record = void;
  std::vector<UiPair> values;
};
struct Activity {
  using ui_record = void;
  std::string kind;  // see activity_kind_text
  std::string device_id;
  std::string device_name;
  std::string session_id;
  std::string session_title;
  std::string detail;
};
struct SpawnOptions {
  using ui_record = void;
  std::string device_id;
  // Not optional: the options are present even when the event reports an error, and then may be
  // just defaults.
  UiAdminSpawnOptions options;
  std::string error;
  std::string error_code;
};
// Inside this namespace the plain name Error means this record and hides an Error declared in an
// enclosing one.
struct Error {
  using ui_record = void;
  std::string code;
  std::string message;
};
struct UpdateRequest {
  using ui_record = void;
  std::string call_id;  // the call's id in decimal digits
  std::string from_name;
  std::string from_id;
};
// Wraps the state in a type named after its event, as Status does with UiDaemonStatus.
struct AccountState {
  using ui_record = void;
  UiAccountState account;
};
// The same item as the core_events stream's.
using FeedbackPush = core_event::FeedbackPush;
}  // namespace admin_event

// One item of the admin_start stream: the variant's tag, then its fields.
struct UiAdminEvent {
  using ui_record = void;
  // The position in this list is the variant's index, from 0 for Connected to 15 for FeedbackPush,
  // so inserting or reordering renumbers what follows. A default-constructed event holds
  // Connected.
  std::variant<admin_event::Connected, admin_event::Disconnected, admin_event::Status,
               admin_event::Sessions, admin_event::Peers, admin_event::PairInfo,
               admin_event::PairRequest, admin_event::PairDecision, admin_event::PairProgress,
               admin_event::Settings, admin_event::Activity, admin_event::SpawnOptions,
               admin_event::Error, admin_event::UpdateRequest, admin_event::AccountState,
               admin_event::FeedbackPush>
      event;
};

// Catches an added or removed alternative, but not two that changed places.
static_assert(std::variant_size_v<decltype(UiAdminEvent::event)> == 16);

}  // namespace tamba::ffi
