// The items of the core_events stream: UiCoreEvent and the records nested
// in it. Members are the fields, in the order the user interface reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tamba-ffi/records/api_records.hpp"
#include "tamba-ffi/records/record.hpp"

namespace tamba::ffi {

struct UiPair {
  using ui_record = void;
  std::string label;
  std::string value;
};

// Sessions and agents.

struct UiSessionGit {
  using ui_record = void;
  std::string worktree;
  std::string branch;
  std::string head;
  bool main = false;
};

struct UiOption {
  using ui_record = void;
  std::uint32_t index = 0;
  std::string label;
  bool selected = false;
  std::string description;
  bool checked = false;
};

struct UiAsk {
  using ui_record = void;
  std::string header;
  std::uint32_t number = 0;
  std::uint32_t count = 0;
  bool multi = false;
  std::uint32_t other = 0;
  std::uint32_t chat = 0;
  bool review = false;
  std::vector<UiPair> answers;  // question, answer
};

struct UiApprovalPrompt {
  using ui_record = void;
  std::string id;
  std::string title;
  std::string question;
  std::string body;
  std::vector<UiOption> options;
  std::string tool;
  std::string action;
  std::string target;
  std::string detail;
  std::optional<UiAsk> ask;
};

struct UiUsageLimit {
  using ui_record = void;
  std::int32_t window_minutes = 0;
  double used_percent = 0;
  std::int64_t resets_at = 0;
};

struct UiAgentUsage {
  using ui_record = void;
  std::string model;
  std::int64_t context_tokens = 0;
  std::int64_t context_window = 0;
  std::vector<UiUsageLimit> limits;
  std::string effort;
};

struct UiRow {
  using ui_record = void;
  std::string title;
  std::string detail;
  bool current = false;
  std::uint32_t number = 0;
  std::int32_t shape = 0;
  std::uint32_t count = 0;
};

struct UiOpenList {
  using ui_record = void;
  std::int32_t kind = 0;
  std::string title;
  std::vector<UiRow> rows;
  std::int32_t cursor = 0;
  std::vector<std::string> about;
  std::vector<std::string> quote;
  std::string section;
  std::uint32_t page_from = 0;
  std::uint32_t page_to = 0;
  std::uint32_t page_of = 0;
  bool searching = false;
};

struct UiAgentStatus {
  using ui_record = void;
  std::int32_t harness = 0;
  std::string state;
  std::int64_t since_ms = 0;
  std::string mode;
  bool log_available = false;
  std::string title;
  std::optional<UiApprovalPrompt> prompt;
  std::string draft;
  std::optional<UiAgentUsage> usage;
  std::uint32_t progress_done = 0;
  std::uint32_t progress_total = 0;
  std::string progress_current;
  std::vector<UiModelOption> models;
  std::optional<std::vector<std::string>> queued;
  std::vector<std::string> background_calls;
  std::vector<std::string> background_commands;
  std::int64_t compacting_since_ms = 0;
  std::string compacting_command;
  std::string modal;
  std::optional<UiOpenList> list;
};

struct UiSession {
  using ui_record = void;
  std::string id;
  std::string name;
  std::string note;
  std::string title;
  std::string cwd;
  std::string command;
  std::string program;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::int64_t started_at_ms = 0;
  std::int64_t last_output_ms = 0;
  std::int64_t viewed_ms = 0;
  bool own_folder = false;
  UiHarness harness;
  std::string preview;
  std::uint32_t clients = 0;
  std::string controller_name;
  std::int32_t controller_kind = 0;
  bool headless = false;
  std::optional<UiAgentStatus> agent_status;
  std::string spawned_by;
  bool outdated = false;
  std::int64_t ended_at_ms = 0;
  bool can_app = false;
  bool can_menu_text = false;
  bool can_panels = false;
  bool can_lists = false;
  bool can_send_queued = false;
  bool can_typed_draft = false;
  std::string app_link;
  std::int32_t app_state = 0;
  bool app_can_open = false;
  std::string project_id;
  bool project_pinned = false;
  std::optional<UiSessionGit> git;
  std::string launch_id;
  std::int32_t opens_in = 0;
  std::int64_t notice_at_ms = 0;
  std::string notice_title;
  std::string notice_body;
  std::int32_t progress_state = 0;
  std::int32_t progress_percent = 0;
  std::optional<UiHarness> detected_harness;
};

// Panels of an agent's own interface.

struct UiLimit {
  using ui_record = void;
  std::string label;
  std::uint32_t percent = 0;
  std::string resets;
  std::int64_t resets_at_ms = 0;
};

struct UiShare {
  using ui_record = void;
  std::uint32_t percent = 0;
  std::string text;
};

struct UiLoop {
  using ui_record = void;
  std::string name;
  std::string runs;
  std::string tokens;
  std::string last;
};

namespace panel_section {
struct Limits {
  using ui_record = void;
  std::vector<UiLimit> limits;
};
struct Figures {
  using ui_record = void;
  std::vector<UiPair> figures;
};
struct Rows {
  using ui_record = void;
  std::string title;
  std::vector<UiPair> rows;
};
struct Tiles {
  using ui_record = void;
  std::vector<UiPair> tiles;
  std::string tokens;
};
struct Shares {
  using ui_record = void;
  std::string title;
  std::vector<std::string> notes;
  std::vector<UiShare> rows;
};
struct Meter {
  using ui_record = void;
  std::string title;
  std::vector<UiShare> rows;
};
struct Loops {
  using ui_record = void;
  std::vector<UiLoop> loops;
};
struct Heatmap {
  using ui_record = void;
  std::vector<std::string> cells;
};
struct Words {
  using ui_record = void;
  std::string title;
  std::vector<std::string> lines;
};
}  // namespace panel_section

// Variants in tag order.
struct UiPanelSection {
  using ui_record = void;
  std::variant<panel_section::Limits, panel_section::Figures, panel_section::Rows,
               panel_section::Tiles, panel_section::Shares, panel_section::Meter,
               panel_section::Loops, panel_section::Heatmap, panel_section::Words>
      section;
};

struct UiCommandPanel {
  using ui_record = void;
  std::vector<UiPanelSection> sections;
  std::string note;
  bool loading = false;
  bool closed = false;
};

// One conversation event; the columns the converter fills by kind.
struct UiAgentEvent {
  using ui_record = void;
  std::uint64_t seq = 0;
  std::int64_t at_ms = 0;
  std::string kind;
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
  std::string text7;
  bool flag1 = false;
  std::uint32_t lines = 0;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::int32_t exit_code = 0;
  std::vector<UiPair> plan;
  std::string text8;
  std::vector<std::string> images;
  bool flag2 = false;
};

// Computers and views.

struct UiComputer {
  using ui_record = void;
  std::string device_id;
  std::string name;
  std::int32_t value = 0;
  std::string text1;
  std::string status;
  std::string text2;
  std::string text3;
  std::int64_t time1 = 0;
  std::int64_t time2 = 0;
  std::string text4;
  std::uint32_t number = 0;
  std::vector<std::string> list1;
  std::string text5;
  std::string text6;
  std::string text7;
  std::vector<std::string> list2;
  std::string text8;
};

struct UiScreenSpan {
  using ui_record = void;
  std::uint16_t col = 0;
  std::uint16_t width = 0;
  std::string text;
  std::uint32_t fg = 0;
  std::uint32_t bg = 0;
  std::uint8_t style = 0;
  std::uint8_t style2 = 0;
  std::uint32_t color3 = 0;
  std::string link;
};

struct UiScreenRow {
  using ui_record = void;
  std::uint16_t row = 0;
  std::vector<UiScreenSpan> spans;
  bool wrapped = false;
};

// The terminal view of a session, as the terminal layer fills it.
struct UiScreen {
  using ui_record = void;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  bool full = false;
  std::vector<UiScreenRow> changed_rows;
  std::uint16_t cursor_column = 0;
  std::uint16_t cursor_row = 0;
  bool cursor_hidden = false;
  std::uint8_t cursor_shape = 0;
  bool cursor_blink = false;
  bool notified = false;
  std::string pointer_shape;
  std::string title;
  std::string clipboard;
  std::uint32_t scrollback_rows = 0;
  std::uint32_t history_in_view = 0;
  bool alternate = false;
  bool application_cursor_keys = false;
  bool bracketed_paste = false;
  std::uint8_t mouse_reporting = 0;
  std::uint16_t region_top = 0;
  std::uint16_t region_bottom = 0;
  std::uint32_t region_count = 0;
  std::vector<UiScreenRow> history_rows;
  bool history_reset = false;
  std::vector<UiScreenRow> changed_region_rows;
};

struct UiVoiceSession {
  using ui_record = void;
  std::int64_t id = 0;
  std::string state;
  std::string text;
  bool idle = false;
  std::string model;
  std::string error_code;
  std::string error;
};

struct UiWake {
  using ui_record = void;
  std::string device_id;
  bool has_interfaces = false;
  std::string state;
  std::vector<std::string> asked;
  std::string reason;
  bool wifi_only = false;
  std::uint32_t network_wake = 0;
  std::int64_t deadline_ms = 0;
  bool operator==(const UiWake&) const = default;
};

// Spawning, projects, account, feedback and updates.

struct UiShell {
  using ui_record = void;
  std::string id;
  std::string name;
  std::vector<std::string> command;
};

struct UiSpawnOptions {
  using ui_record = void;
  bool allowed = false;
  bool no_project = false;
  std::string no_project_dir;
  bool launch_editable = false;
  std::string default_cwd;
  std::vector<std::string> recent_dirs;
  std::vector<UiTerminalApp> terminal_apps;
  bool has_display = false;
  std::vector<UiHarness> harnesses;
  std::vector<UiShell> shells;
  std::vector<UiLaunchCommand> launch_commands;
  std::vector<UiHarnessModels> models;
  std::vector<UiHarness> harness_profiles;
  std::string error;
  std::string error_code;
};

struct UiWorktree {
  using ui_record = void;
  std::string path;
  std::string branch;
  std::string head;
  std::string upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::uint32_t changed = 0;
  std::uint32_t conflicts = 0;
  bool merging = false;
  bool rebasing = false;
  bool main = false;
};

struct UiProject {
  using ui_record = void;
  std::string id;
  std::string name;
  std::string path;
  std::string device_id;
  std::int64_t created_at_ms = 0;
  std::int32_t sort_order = 0;
  bool missing = false;
  std::vector<UiWorktree> worktrees;
};

struct UiAccountDevice {
  using ui_record = void;
  std::string device_id;
  std::string name;
  std::int32_t kind = 0;
  std::string platform;
  std::string model;
  std::int64_t last_seen_ms = 0;
  bool online = false;
  bool me = false;
};

struct UiAccountRequest {
  using ui_record = void;
  std::string id;
  std::int32_t kind = 0;
  std::string name;
};

struct UiAccount {
  using ui_record = void;
  bool signed_in = false;
  std::string email;
  std::string account_id;
  std::string code_sent_to;
  std::string sync_state;
  std::vector<UiAccountDevice> devices;
  std::vector<UiAccountRequest> requests;
  bool busy = false;
  std::string error;
  std::string error_code;
  bool has_password = false;
  std::string check_email;
  bool check_exists = false;
  bool check_has_password = false;
  std::string done;
};

struct UiFeedbackPush {
  using ui_record = void;
  std::string kind;
  std::string thread_id;
  std::string status;
  std::int64_t unread_user = 0;
  std::optional<UiFeedbackMessage> message;
};

struct UiUpdateProgress {
  using ui_record = void;
  std::string device_id;
  std::string phase;
  std::string version;
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::int64_t bytes_per_sec = 0;
  std::uint32_t restart_in_secs = 0;
  bool reconnecting = false;
  std::string error_code;
  std::string error;
};

// The variants of UiCoreEvent, in tag order.
namespace core_event {
struct Computers {
  using ui_record = void;
  std::vector<UiComputer> computers;
};
struct Sessions {
  using ui_record = void;
  std::string device_id;
  std::vector<UiSession> sessions;
  bool paused = false;
  std::vector<UiSession> sessions2;
  std::int32_t battery_percent = 0;  // see battery_fields
  bool on_power = false;
};
struct RestoreResult {
  using ui_record = void;
  std::string device_id;
  std::vector<std::string> started;
  std::string error;
  std::string error_code;
};
struct Pairing {
  using ui_record = void;
  std::string state;
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
};
struct Screen {
  using ui_record = void;
  std::uint32_t session = 0;
  UiScreen screen;
};
// Fill own_size and host_sized with view_own_size and view_host_sized.
struct ViewState {
  using ui_record = void;
  std::uint32_t session = 0;
  bool live = false;
  bool you_control = false;
  std::string controller_name;
  std::int32_t controller_kind = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint32_t pending_inputs = 0;
  bool own_size = false;
  bool host_sized = false;
  bool local_active = false;
};
struct ViewEnded {
  using ui_record = void;
  std::uint32_t session = 0;
  std::string reason;
};
struct InputRejected {
  using ui_record = void;
  std::uint32_t session = 0;
};
struct SpawnResult {
  using ui_record = void;
  std::string device_id;
  std::string session_id;
  std::string error;
  std::string error_code;
};
struct Account {
  using ui_record = void;
  UiAccount account;
};
struct ClientError {
  using ui_record = void;
  std::string kind;
  std::string message;
};
// Variant 11 carries one of two pairs of texts from the rendezvous service:
// its new address and access code, or the kind and text of a notice.
struct Event11 {
  using ui_record = void;
  std::string subject;  // the address, or the notice's kind
  std::string detail;   // the access code, or the notice's text
  static Event11 server_changed(std::string url, std::string access) {
    return {std::move(url), std::move(access)};
  }
  static Event11 notice(std::string kind, std::string text) {
    return {std::move(kind), std::move(text)};
  }
};
struct ServerState {
  using ui_record = void;
  bool connected = false;
  std::string code;
  std::string message;
  bool operator==(const ServerState&) const = default;
};
struct SpawnOptions {
  using ui_record = void;
  std::string device_id;
  UiSpawnOptions options;
};
struct AgentEvents {
  using ui_record = void;
  std::uint32_t session = 0;
  bool reset = false;
  bool more = false;
  bool older = false;
  bool cached = false;
  std::vector<UiAgentEvent> events;
  std::optional<UiAgentStatus> status;
};
struct KeptSessions {
  using ui_record = void;
  std::string device_id;
  std::vector<UiSession> sessions;
};
struct AgentActionResult {
  using ui_record = void;
  std::uint32_t session = 0;
  std::uint64_t id = 0;
  std::string outcome;
  std::string message;
  std::optional<UiCommandPanel> panel;
};
struct Transfer {
  using ui_record = void;
  UiTransfer transfer;
};
struct VoiceSession {
  using ui_record = void;
  UiVoiceSession voice;
};
struct Forwards {
  using ui_record = void;
  std::vector<UiForward> forwards;
};
struct Wake {
  using ui_record = void;
  UiWake wake;
};
struct Projects {
  using ui_record = void;
  std::string device_id;
  std::vector<UiProject> projects;
  bool known = false;
};
struct ProjectResult {
  using ui_record = void;
  std::string device_id;
  std::uint64_t id = 0;
  std::optional<UiProject> project;
  std::string error;
  std::string error_code;
};
struct FeedbackPush {
  using ui_record = void;
  UiFeedbackPush push;
};
struct UpdateProgress {
  using ui_record = void;
  UiUpdateProgress progress;
};
}  // namespace core_event

// One item of the core_events stream: the variant's tag, then its fields.
struct UiCoreEvent {
  using ui_record = void;
  std::variant<
      core_event::Computers, core_event::Sessions, core_event::RestoreResult, core_event::Pairing,
      core_event::Screen, core_event::ViewState, core_event::ViewEnded, core_event::InputRejected,
      core_event::SpawnResult, core_event::Account, core_event::ClientError, core_event::Event11,
      core_event::ServerState, core_event::SpawnOptions, core_event::AgentEvents,
      core_event::KeptSessions, core_event::AgentActionResult, core_event::Transfer,
      core_event::VoiceSession, core_event::Forwards, core_event::Wake, core_event::Projects,
      core_event::ProjectResult, core_event::FeedbackPush, core_event::UpdateProgress>
      event;
};

static_assert(std::variant_size_v<decltype(UiCoreEvent::event)> == 25);
static_assert(std::variant_size_v<decltype(UiPanelSection::section)> == 9);

}  // namespace tamba::ffi
