// The control connection: one WebSocket to the rendezvous service, opened
// again and again by a loop with a growing, jittered back-off; each session
// reads the service's frames into control events for the client engine and
// tells the service about the device's links, endpoint and sleep.
#pragma once

#include <memory>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/control/control_frames.hpp"
#include "tamba-core/service/server/client.hpp"

namespace tamba::core::control {

inline constexpr auto kControlPing = std::chrono::seconds(25);
inline constexpr auto kControlIdle = std::chrono::seconds(70);
inline constexpr auto kControlConnectLimit = std::chrono::seconds(10);
inline constexpr auto kBackoffStart = std::chrono::milliseconds(500);
inline constexpr auto kBackoffMax = std::chrono::seconds(30);
inline constexpr auto kFatalWait = std::chrono::seconds(600);
inline constexpr auto kSlowRetry = std::chrono::seconds(300);
inline constexpr auto kSleepWait = std::chrono::seconds(60);

// Counted up on every greeting; the relay timing task watches it.
using RttTrigger = server::Watched<std::uint64_t>;

struct SessionEnd {
  bool reconnect_now = false;
};

rt::Task<server::ServerResult<SessionEnd>> server_control_session(
    std::shared_ptr<server::ServerClient> client, rt::BoundedSender<ControlEvent> events,
    std::shared_ptr<RttTrigger> trigger);

// Runs until the event channel closes.
rt::Task<> server_control_loop(std::shared_ptr<server::ServerClient> client,
                               rt::BoundedSender<ControlEvent> events);

}  // namespace tamba::core::control
