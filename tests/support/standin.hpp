// Starts a stand-in program (a Python script under tests/) as a child
// process, reads the "PORT <n>" line it prints once it listens, and kills its
// process group when the test is done.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tamba::testing {

class StandIn {
 public:
  // argv[0] is the program; output lines are readable through `read_line`.
  explicit StandIn(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = fdopen(out[0], "r");
    // Unbuffered, so that poll() on the descriptor tells whether a byte waits.
    setvbuf(out_, nullptr, _IONBF, 0);
    while (true) {
      std::string line = read_line(std::chrono::seconds(30));
      if (line.empty()) throw std::runtime_error("stand-in exited before listening: " + argv[0]);
      if (line.rfind("PORT ", 0) == 0) {
        port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
        break;
      }
      preamble_.push_back(line);
    }
  }

  static StandIn python(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{TAMBA_PYTHON, std::string(TAMBA_SOURCE_DIR) + "/tests/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return StandIn(std::move(argv));
  }

  StandIn(StandIn&& o) noexcept
      : pid_(o.pid_), out_(o.out_), port_(o.port_), preamble_(std::move(o.preamble_)) {
    o.pid_ = -1;
    o.out_ = nullptr;
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  ~StandIn() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  unsigned short port() const { return port_; }
  // Lines printed before the port line.
  const std::vector<std::string>& preamble() const { return preamble_; }

  // One line of the stand-in's output without its newline; empty at the end
  // or when no whole line has come within `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fileno(out_), POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      int c = fgetc(out_);
      if (c == EOF || c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  unsigned short port_ = 0;
  std::vector<std::string> preamble_;
};

}  // namespace tamba::testing
