// Voice sessions: audio of the microphone streamed to a paired computer's
// "voice.recognize" service, and its recognition results reported as voice
// updates. The registry maps session ids to their signal channels; each
// session is one task plus one writer task that alone writes the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tamba-ffi/api/remote_env.hpp"
#include "tamba-proto/wire/bytes.hpp"

namespace tamba::ffi {

struct VoiceSignal {
  enum class Kind : std::uint8_t { audio, finish, cancel };
  Kind kind = Kind::audio;
  proto::Bytes audio;
};

class VoiceRegistry {
 public:
  // Counter's previous value plus one.
  std::uint64_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Replaces any channel under the id.
  void insert(std::uint64_t id, core::rt::Sender<VoiceSignal> signals);
  // Dropped without notice for an id that is not (or no longer) there.
  void send(std::uint64_t id, VoiceSignal signal);
  void remove(std::uint64_t id);
  // While the session's task runs.
  bool contains(std::uint64_t id);

 private:
  std::atomic<std::uint64_t> ids_{0};
  std::mutex mu_;
  std::unordered_map<std::uint64_t, core::rt::Sender<VoiceSignal>> sessions_;
};

// The session's state codes.
enum class VoiceStateCode : std::uint8_t {
  starting = 0,
  loading = 1,
  running = 2,
  done = 3,
  failed = 4
};

// The session task: opens the stream (queuing audio and finish meanwhile),
// then forwards signals to the writer and turns the computer's events into
// updates until done, failure or cancel; removes its id at the end.
core::rt::Task<> voice_session_task(RemoteEnv env, std::string computer, std::uint64_t id,
                                    core::rt::Receiver<VoiceSignal> signals);

// voice_start without the bridge: 0 when no client runs.
std::uint64_t voice_start(const std::optional<RemoteEnv>& env, std::string computer);

}  // namespace tamba::ffi
