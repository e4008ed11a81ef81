// Starts a stand-in program (a Python script under tests/) as a child
// process, reads the "PORT <n>" line it prints once it listens, and kills its
// process group when the test is done.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    while (true) {
      std::string line = read_line();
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

  // One line of the stand-in's output without its newline; empty at the end.
  std::string read_line() {
    std::string line;
    int c;
    while ((c = fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  unsigned short port_ = 0;
  std::vector<std::string> preamble_;
};

}  // namespace tamba::testing
