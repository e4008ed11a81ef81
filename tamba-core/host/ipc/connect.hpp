// Opening a proven connection to the local daemon, and starting the daemon
// when nothing answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamba-core/host/ipc/connection.hpp"
#include "tamba-core/host/ipc/proof.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::ipc {

inline constexpr auto kAnswerLimit = std::chrono::seconds(5);
inline constexpr int kStartTries = 40;
inline constexpr auto kStartPause = std::chrono::milliseconds(100);

struct DaemonLink {
  std::unique_ptr<DaemonConnection> conn;
  proto::v1::Hello hello;  // the daemon's second Hello: its identity
};

// One attempt with both Hello rounds; no retry, no start. `clock` bounds
// each answer to 5 seconds.
rt::Task<Result<DaemonLink>> ipc_connect_daemon(std::uint32_t role,
                                                std::vector<std::string> features,
                                                rt::Clock& clock);

// One attempt; when it fails and a program is known, starts it with "run"
// and tries 40 more times, 100 ms apart.
rt::Task<Result<DaemonLink>> ipc_ensure_daemon(std::optional<std::filesystem::path> program,
                                               std::uint32_t role,
                                               std::vector<std::string> features, rt::Clock& clock);

// Starts the program detached in a session of its own, standard streams on
// the null device; it is reaped when it exits. Absolute paths only; a
// failure is one text naming the program and its cause.
Result<void> ipc_spawn_daemon(const std::filesystem::path& program, std::vector<std::string> args);

}  // namespace tamba::core::ipc
