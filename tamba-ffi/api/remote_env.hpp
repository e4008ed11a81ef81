// What the remote operations need of the running client: the actor's
// request channel, the clock of every deadline, the runtime that runs their
// tasks, the forward and transfer tables, the voice registry and where
// voice updates go. Empty until core_events has started the client; the
// core state installs it then.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/calls/await.hpp"
#include "tamba-core/session/forward/table.hpp"
#include "tamba-core/session/transfer/table.hpp"
#include "tamba-ffi/bridge/api_error.hpp"
#include "tamba-ffi/records/core_events.hpp"

namespace tamba::ffi {

class VoiceRegistry;

// A paired computer as the voice host choice weighs it.
struct VoiceCandidate {
  std::string device_id;
  std::string name;
  static constexpr std::uint8_t kLinked = 1;  // link_state of a computer with a link
  static constexpr std::uint8_t kOnline = 2;  // online_state of a computer seen online
  std::uint8_t link_state = 0;
  std::uint8_t online_state = 0;
  std::vector<std::string> features;
  std::optional<bool> voice;     // yes / no / unknown
  std::string path;              // "local", "lan", "direct", ...
  std::uint32_t latency_ms = 0;  // 0: unknown
};

struct RemoteEnv {
  core::calls::RemoteSink sink;
  core::rt::Clock* clock = &core::rt::system_clock();
  core::rt::Executor executor;
  std::shared_ptr<core::forward::ForwardTable> forwards;
  std::shared_ptr<core::transfer::TransferTable> transfers;
  std::shared_ptr<VoiceRegistry> voice;
  std::function<void(UiVoiceSession)> voice_publish;
  // The client's computer records; none when the actor has ended.
  std::function<core::rt::Task<std::vector<VoiceCandidate>>()> computers;
};

// The installed environment, copied; nothing before the client runs.
std::optional<RemoteEnv> remote_env();
void remote_env_install(std::optional<RemoteEnv> env);

inline ApiError api_error_of(core::calls::RemoteError e) {
  return ApiError{std::move(e.code), std::move(e.message)};
}

}  // namespace tamba::ffi
