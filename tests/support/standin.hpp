// Starts a stand-in program (a Python script under tests/) as a child
// process, reads the "PORT <n>" line it prints once it listens, and kills its
// process group when the test is done (or the child alone, when the test
// process dies first). Its temporary directory is a folder of its own,
// removed once it is dead: a stand-in killed mid-run cleans up nothing
// itself. Its output is drained all the time on
// a thread of its own: a stand-in that logs a line per message would
// otherwise block in a full pipe while the test only waits for traffic.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/spawn.hpp"

namespace tamba::testing {

class StandIn {
 public:
  // argv[0] is the program; output lines are readable through `read_line`.
  explicit StandIn(std::vector<std::string> argv) {
    // Close-on-exec, so that a stand-in started at the same time by
    // another thread does not keep this pipe open.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      throw std::runtime_error("pipe");
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin-XXXXXX";
    if (::mkdtemp(pattern.data())) tmp_ = pattern;
    std::vector<std::string> env_text{"TMPDIR=" + (tmp_.empty() ? "/tmp" : tmp_)};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    SpawnOptions opt;
    opt.fds = {{out[1], 1}};
    opt.own_group = true;
    opt.envp = env.data();
    pid_ = spawn_child(argv, opt);
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      close_stop();
      remove_tmp();
      throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread(drain, out_, out[0], stop_[0]);
    try {
      while (true) {
        std::string line = read_line(std::chrono::seconds(30));
        if (line.empty()) throw std::runtime_error("stand-in exited before listening: " + argv[0]);
        if (line.rfind("PORT ", 0) == 0) {
          port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
          break;
        }
        preamble_.push_back(line);
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  static StandIn python(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{TAMBA_PYTHON, std::string(TAMBA_SOURCE_DIR) + "/tests/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return StandIn(std::move(argv));
  }

  StandIn(StandIn&& o) noexcept
      : pid_(o.pid_),
        out_(std::move(o.out_)),
        reader_(std::move(o.reader_)),
        port_(o.port_),
        preamble_(std::move(o.preamble_)),
        tmp_(std::move(o.tmp_)) {
    o.tmp_.clear();
    stop_[0] = o.stop_[0];
    stop_[1] = o.stop_[1];
    o.pid_ = -1;
    o.stop_[0] = o.stop_[1] = -1;
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  ~StandIn() { stop(); }

  unsigned short port() const { return port_; }
  // Lines printed before the port line.
  const std::vector<std::string>& preamble() const { return preamble_; }

  // One line of the stand-in's output without its newline; empty at the end
  // or when no whole line has come within `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(out_->mu);
    out_->cv.wait_for(lk, limit, [&] { return !out_->lines.empty() || out_->ended; });
    if (out_->lines.empty()) return {};
    std::string line = std::move(out_->lines.front());
    out_->lines.pop_front();
    return line;
  }

 private:
  struct Output {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;
  };

  // Reads until the end of the output or a byte on `stop`; owns `fd`.
  static void drain(std::shared_ptr<Output> out, int fd, int stop) {
    std::string partial;
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(out->mu);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          partial.push_back(buf[i]);
          continue;
        }
        out->lines.push_back(std::move(partial));
        partial.clear();
      }
      out->cv.notify_all();
    }
    close(fd);
    std::lock_guard lk(out->mu);
    if (!partial.empty()) out->lines.push_back(std::move(partial));
    out->ended = true;
    out->cv.notify_all();
  }

  void stop() noexcept {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) {
      const char byte = 0;
      (void)!write(stop_[1], &byte, 1);
      reader_.join();
    }
    close_stop();
    remove_tmp();
  }
  void remove_tmp() noexcept {
    std::error_code ignored;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ignored);
    tmp_.clear();
  }
  void close_stop() noexcept {
    for (int& fd : stop_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  std::shared_ptr<Output> out_ = std::make_shared<Output>();
  int stop_[2] = {-1, -1};
  std::thread reader_;
  unsigned short port_ = 0;
  std::vector<std::string> preamble_;
  std::string tmp_;  // its TMPDIR
};

}  // namespace tamba::testing
