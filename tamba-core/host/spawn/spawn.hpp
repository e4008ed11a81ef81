// Child processes of the integration code: started with posix_spawn (the
// library is threaded, so no bare fork), always by absolute path, reaped, and
// killed as a whole process group when they overrun their time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::core::spawn {

enum class SpawnGroup {
  own_group,    // a new process group led by the child
  own_session,  // setsid(): a session and process group of its own
};

struct SpawnRequest {
  std::filesystem::path program;  // must be absolute
  std::vector<std::string> args;  // after argv[0], which is the program
  std::optional<std::filesystem::path> cwd;
  SpawnGroup group = SpawnGroup::own_group;
};

struct RunOutput {
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
  int wait_status = 0;
  bool success() const;  // exited with status 0
};

// Runs the program with standard input from the null device and both outputs
// captured. Gives nothing when it did not finish within `limit` (its process
// group is then killed and the child reaped), an error when it cannot start.
Result<std::optional<RunOutput>> run_captured(const SpawnRequest& request,
                                              std::chrono::milliseconds limit);

// Starts the program with all standard streams on the null device and
// returns at once; a detached thread reaps it when it exits.
Result<void> spawn_detached(const SpawnRequest& request);

// The absolute path of an executable regular file named `name` on this
// process's PATH. Entries that are empty or relative are skipped, so the
// current directory is never searched by accident.
std::optional<std::filesystem::path> resolve_on_path(const std::string& name);

// Checks that a helper program shipped beside the app is given by an
// absolute path: an empty or relative helper-program directory would make
// hooks and links run whatever lies in some current directory.
Result<void> check_helper_program(const std::filesystem::path& program);

}  // namespace tamba::core::spawn
