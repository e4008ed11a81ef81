// One opened terminal session of a paired computer: the attachment to the
// session's stream, the headless terminal that replays its output, the
// input not yet acknowledged, and the size and control state. Operations
// never send: they return the envelopes for the view's stream and flags
// telling the caller what to report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba-term/asks.hpp"
#include "tamba-term/lib.hpp"

namespace tamba::core::session_view {

using proto::v1::Envelope;

inline constexpr std::uint64_t kSessionHistoryLines = 5000;
inline constexpr std::uint32_t kSessionSubscribeTail = 300;
// The terminal kit's version, announced so the computer can send history
// this kit reads.
inline constexpr std::string_view kSessionKitVersion = "1.0.2";

struct PendingResize {
  std::uint64_t at_offset = 0;
  std::uint16_t rows = 0, cols = 0;
};

struct SessionView {
  std::optional<PendingResize> pending_resize;
  std::unique_ptr<term::TermEmulator> terminal;
  std::string device_id;
  std::string session_id;
  std::string client_name;
  std::string controller_name;
  std::uint32_t controller_kind = 0;
  std::uint64_t unacked_count = 0;
  bool you_control = false;
  bool size_forced = false;
  bool size_set_elsewhere = false;
  bool local_active = false;
  std::vector<std::pair<std::uint64_t, proto::Bytes>> pending_inputs;
  std::string conversation;
  std::vector<std::string> features;
  std::uint64_t after_seq = 0;
  std::uint64_t client_instance = 0;
  std::uint64_t output_offset = 0;
  std::uint64_t next_input_id = 1;
  std::uint32_t client_kind = 2;
  std::uint32_t size_mode = 0;
  std::uint32_t stream = 0;
  std::uint16_t requested_rows = 0, requested_cols = 0;
  std::uint16_t own_rows = 0, own_cols = 0;
  bool want_control = false;
  bool reclaim = false;
  bool control_known = false;
  bool attached = false;
  bool subscribe_wanted = false;
  // Times the terminal's region analysis; the machine's clock when null.
  const term::MonoClock* clock = nullptr;
};

// `device_kind` is this device's own kind: 3 is announced as 3, all else 2.
SessionView session_view_new(std::string device_id, std::string session_id, std::uint32_t stream,
                             std::string client_name, std::uint32_t device_kind, std::uint16_t rows,
                             std::uint16_t cols, bool want_control, std::uint32_t size_mode,
                             rt::Random& random = rt::system_random());

Envelope session_attach_msg(SessionView& v);
std::optional<Envelope> session_send_input(SessionView& v, proto::Bytes data);
std::string session_key_input(SessionView& v, const term::TermKeyEvent& key);
// A control request: with `take`, the size first and then the request.
std::vector<Envelope> session_resize_msgs(SessionView& v, bool take, bool polite);
std::optional<Envelope> session_size_mode_set(SessionView& v, std::uint32_t mode);
std::optional<Envelope> session_subscribe_msg(SessionView& v, bool subscribe);
std::optional<Envelope> session_agent_action(SessionView& v, std::uint64_t request_id,
                                             proto::v1::AgentAction action);
bool session_has_feature(const SessionView& v, std::string_view name);
void session_apply_pending_resize(SessionView& v);
// (rows, cols) this view announces.
std::pair<std::uint16_t, std::uint16_t> session_size_to_announce(const SessionView& v);

struct SessionMsgResult {
  std::vector<Envelope> send;
  std::optional<std::string> ended;
  std::optional<proto::v1::AgentEvents> agent_events;
  std::optional<proto::v1::AgentActionResult> action_result;
  bool screen_changed = false;
  bool status_changed = false;
  bool gone = false;
  bool attachment_lost = false;
  bool input_rejected = false;
};

SessionMsgResult session_handle_msg(SessionView& v, const Envelope& envelope);

// When to attach again after the attachment was lost: 150 ms after an
// Attached, doubling with every loss in a row, at most 5 s.
struct ReattachTiming {
  static constexpr std::chrono::milliseconds kFirst{150};
  static constexpr std::chrono::milliseconds kMax{5000};

  std::chrono::milliseconds delay = kFirst;
  std::optional<rt::Clock::TimePoint> deadline;
  std::optional<rt::Clock::TimePoint> lost_at;
  bool live = false;

  // True when the live flag changed.
  bool on_attached();
  bool on_lost(rt::Clock::TimePoint now);
  bool due(rt::Clock::TimePoint now) const { return deadline && now >= *deadline; }
};

}  // namespace tamba::core::session_view
