// Runs a Python stand-in from this folder with pipes on its standard input
// and output, for line-by-line exchanges.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawn.hpp"

namespace tamba::test {

class PyChild {
 public:
  explicit PyChild(const std::string& script, const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{TAMBA_PYTHON,
                                  std::string(TAMBA_SOURCE_DIR) + "/tests/crypto/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    tamba::testing::SpawnOptions opt;
    opt.fds = {{in[0], 0}, {out[1], 1}};
    pid_ = tamba::testing::spawn_child(argv, opt);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  PyChild(const PyChild&) = delete;
  PyChild& operator=(const PyChild&) = delete;
  ~PyChild() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(write(to_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // The next line without its newline; empty after 20 s or at the end.
  std::string recv() {
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return {};
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// Runs the script once and returns its first output line.
inline std::string py_line(const std::string& script, const std::vector<std::string>& args) {
  PyChild child(script, args);
  EXPECT_TRUE(child.started());
  return child.recv();
}

}  // namespace tamba::test
