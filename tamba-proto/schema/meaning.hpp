#pragma once
// What the numbers of tamba.v1 enumeration fields mean, as the names that the
// user interface and the administration stream pass on. The wire keeps any
// number; a number without a meaning gets the fallback given per function.

#include <array>
#include <cstdint>
#include <string_view>

namespace tamba::proto::v1::meaning {

namespace detail {
template <std::size_t N>
constexpr std::string_view pick(const std::array<std::string_view, N>& names, std::int64_t i,
                                std::string_view fallback) {
  return i >= 0 && i < static_cast<std::int64_t>(N) ? names[static_cast<std::size_t>(i)] : fallback;
}
}  // namespace detail

// `kind` of Activity: 1 to 10; 0 and anything else has no name ("").
// clang-format off
constexpr std::string_view activity_kind(std::int32_t kind) {
  constexpr std::array<std::string_view, 11> names{
      "",          "peer_connected", "peer_disconnected", "control_taken",
      "session_started", "session_ended", "spawned", "pause_changed",
      "control_released", "server_changed", "paired"};
  return detail::pick(names, kind, "");
}

// `reason` of PairProgress: why a join failed; 0 (no failure) and unknown
// numbers have no name ("").
constexpr std::string_view pair_failure(std::int32_t reason) {
  constexpr std::array<std::string_view, 13> names{
      "",         "not_found",   "wrong_code", "expired",   "declined",
      "paused",   "unreachable", "bad_address", "timeout",  "own_code",
      "too_many", "sign_in_required", "account_mismatch"};
  return detail::pick(names, reason, "");
}

// Harness numbers of SessionInfo, AgentStatus and AgentLog; 0 and unknown
// numbers are none ("").
constexpr std::string_view harness(std::int32_t number) {
  constexpr std::array<std::string_view, 4> names{"", "claude", "codex", "antigravity"};
  return detail::pick(names, number, "");
}

// `state` of AgentStatus.
constexpr std::string_view agent_state(std::int32_t state) {
  constexpr std::array<std::string_view, 5> names{"unknown", "idle", "working", "approval",
                                                  "choice"};
  return detail::pick(names, state, "unknown");
}

// `role` of AgentMessage: only 1 is the user.
constexpr std::string_view message_role(std::int32_t role) {
  return role == 1 ? "user" : "assistant";
}

// `action` of AgentToolCall and ApprovalPrompt: the kind of tool.
constexpr std::string_view tool_kind(std::int32_t action) {
  constexpr std::array<std::string_view, 8> names{"other", "read",  "search", "edit",
                                                  "run",   "write", "fetch",  "task"};
  return detail::pick(names, action, "other");
}

// `state` of a plan Item.
constexpr std::string_view plan_item_state(std::int32_t state) {
  return state == 1 ? "in_progress" : state == 2 ? "done" : "pending";
}

// `kind` of AgentNotice; unknown numbers have no name ("").
constexpr std::string_view notice_kind(std::int32_t kind) {
  constexpr std::array<std::string_view, 8> names{
      "", "compacted", "interrupted", "new_conversation", "task_done", "task_failed",
      "withdrawn", "command_output"};
  return detail::pick(names, kind, "");
}

// `outcome` of AgentActionResult.
constexpr std::string_view action_outcome(std::int32_t outcome) {
  constexpr std::array<std::string_view, 4> names{"ok", "stale", "busy", "failed"};
  return detail::pick(names, outcome, "unsupported");
}

// `note` of CommandPanel; 0 and unknown numbers are no note ("").
constexpr std::string_view panel_note(std::int32_t note) {
  constexpr std::array<std::string_view, 4> names{"", "api_billed", "codex_api_key", "no_quota"};
  return detail::pick(names, note, "");
}

// `kind` and `target_kind` of FsEntry.
constexpr std::string_view fs_entry_kind(std::uint32_t kind) {
  constexpr std::array<std::string_view, 4> names{"other", "file", "dir", "symlink"};
  return detail::pick(names, kind, "other");
}
// clang-format on

}  // namespace tamba::proto::v1::meaning
