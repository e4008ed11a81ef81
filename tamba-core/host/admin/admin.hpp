// The daemon administration task: one long-lived connection to the local
// daemon in the administrator's role. It starts or replaces the daemon as
// needed, asks for its state, polls status and sessions, and turns what the
// daemon reports into administration events. Everything else reaches the
// daemon through its command channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::admin {

namespace v1 = proto::v1;

inline constexpr auto kPollInterval = std::chrono::seconds(4);
inline constexpr auto kFirstRetry = std::chrono::milliseconds(300);
inline constexpr auto kMaxRetry = std::chrono::seconds(5);
inline constexpr auto kRequestLimit = std::chrono::seconds(65);
inline constexpr int kGoneChecks = 50;
inline constexpr auto kGoneCheckPause = std::chrono::milliseconds(100);

// A feedback request; the daemon's FeedbackReply comes back under `id`.
struct AdminRequest {
  v1::FeedbackRequest::Action action;
  std::uint64_t id = 0;
  rt::OneshotSender<v1::FeedbackReply> reply;
};
// A body sent to the daemon as it is.
struct AdminPost {
  v1::Envelope::Body body;
};
struct AdminRefresh {
  bool all_devices = false;
};
using AdminCommand = std::variant<AdminRequest, AdminPost, AdminRefresh>;

// What the task reports. Daemon messages that become an event unchanged
// travel as their body; the API layer converts them.
struct Connected {};
struct Disconnected {
  std::string reason;
};
struct SessionsSeen {
  bool all_devices = false;  // the flag of the request it answers
  v1::SessionList list;
};
struct UpdateAsk {
  std::uint64_t call_id = 0;
  std::string from_name;
  std::string from_id;
};
struct DaemonReport {
  v1::Envelope::Body body;  // Error, StatusReply, PeerList, PairInfo, ...
};
using AdminEvent = std::variant<Connected, Disconnected, SessionsSeen, UpdateAsk, DaemonReport>;

// Takes one event; false once nobody receives them (the task then ends).
using AdminSink = std::function<bool(AdminEvent)>;

struct AdminContext {
  rt::Clock* clock = &rt::system_clock();
  rt::Random* random = nullptr;  // the choice among ready sources; none: a per-thread one
};

// The task itself, for callers that own its channel.
rt::Task<> admin_task_run(AdminSink sink, rt::Receiver<AdminCommand> commands,
                          AdminContext ctx = {});

// ---- process-wide slots ----

// A present, non-empty directory replaces the helper-program directory.
void set_bin_dir_override(const std::optional<std::string>& dir);

// `name` in the helper-program directory: the override, else
// QUORLET_BIN_DIR as it is (also when empty), else the running program's
// folder. An empty directory gives a bare name, which is never started.
std::filesystem::path bin_dir_path(std::string_view name);

// Starts the one administration task of the process on `executor`; when one
// was started before, the sink is dropped and nothing starts (false).
bool admin_start(AdminSink sink, const rt::Executor& executor, AdminContext ctx = {});

// Hands a command to the task; dropped without one.
void admin_post(AdminCommand command);
void admin_post_request(v1::Envelope::Body body);

// Sends one feedback request and waits at most 65 seconds for the daemon's
// answer. Errors: "admin not started", "tambad disconnected", "feedback
// request timed out".
rt::Task<Result<v1::FeedbackReply>> admin_request_timed(v1::FeedbackRequest::Action action,
                                                        rt::Clock& clock = rt::system_clock());

// ---- the payloads of the daemon's update call and its answer ----

struct UpdateAppPayload {
  std::string from_name;
  std::string from_id;
};
// Fields 1 and 2 as texts; none when the bytes do not decode.
std::optional<UpdateAppPayload> decode_update_app(std::span<const std::uint8_t> bytes);
// The two-text message {1: current, 2: version}.
std::vector<std::uint8_t> encode_update_started(std::string_view current, std::string_view version);

}  // namespace tamba::core::admin
