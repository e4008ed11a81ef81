// A data home with the stand-in daemon (tests/standins/daemon.py) installed
// as $QUORLET_BIN_DIR/tambad, for the tests of everything that talks to the
// local daemon. The test's own script goes to tambad-script.json; what the
// daemon received is read back from tambad-received.jsonl. Every daemon run
// from the home is killed before the home is removed, and a daemon whose
// test process died exits by itself.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.hpp"

namespace tamba::testing {

namespace fs = std::filesystem;

class DaemonHome {
 public:
  explicit DaemonHome(const std::string& script_json = "{}") {
    char tmpl[] = "/tmp/tambad-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_symlink(fs::path(TAMBA_SOURCE_DIR) / "tests/standins/daemon.py", bin_ / "tambad");
    script(script_json);
    setenv("QUORLET_HOME", home_.c_str(), 1);
    setenv("QUORLET_BIN_DIR", bin_.c_str(), 1);
    setenv("TAMBAD_STANDIN_OWNER", std::to_string(::getpid()).c_str(), 1);
  }
  ~DaemonHome() {
    for (pid_t pid : daemon_pids()) ::kill(pid, SIGKILL);
    for (pid_t pid : own_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A daemon the library started a moment ago has not recorded itself
    // yet; left alone, it would serve on with no parent and make the home
    // again once it is removed.
    for (int round = 0; round < 200; ++round) {
      const auto left = running();
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  const fs::path& home() const { return home_; }
  fs::path program() const { return bin_ / "tambad"; }
  std::string socket_path() const { return (home_ / "tambad.sock").string(); }

  void script(const std::string& json) const {
    std::ofstream(home_ / "tambad-script.json") << json;
  }

  // Starts `tambad run` itself and waits until it listens.
  pid_t start() {
    const std::size_t before = count("listening");
    const pid_t pid = spawn_child({program().string(), "run"});
    if (pid < 0) {
      throw std::runtime_error("cannot start the stand-in daemon");
    }
    own_.push_back(pid);
    if (!wait_for([&] { return count("listening") > before; })) {
      throw std::runtime_error("the stand-in daemon did not listen");
    }
    return pid;
  }

  // Everything recorded so far, one object per line.
  std::vector<boost::json::object> received() const {
    std::vector<boost::json::object> out;
    std::ifstream in(home_ / "tambad-received.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto v = boost::json::parse(line);
      out.push_back(v.as_object());
    }
    return out;
  }
  std::vector<boost::json::object> with(const std::string& key, const std::string& value) const {
    std::vector<boost::json::object> out;
    for (auto& o : received()) {
      if (auto* v = o.if_contains(key); v && v->is_string() && v->as_string() == value)
        out.push_back(o);
    }
    return out;
  }
  std::size_t count(const std::string& event) const { return with("event", event).size(); }
  // The bodies received on stream 0, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (auto& o : received()) {
      if (auto* b = o.if_contains("body"); b && b->is_string()) out.emplace_back(b->as_string());
    }
    return out;
  }
  // Every live process running this home's daemon program.
  std::vector<pid_t> running() const {
    std::vector<pid_t> out;
    const std::string prog = program().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      for (std::string arg; std::getline(in, arg, '\0');) {
        if (arg == prog) {
          out.push_back(static_cast<pid_t>(std::stol(name)));
          break;
        }
      }
    }
    return out;
  }
  std::vector<pid_t> daemon_pids() const {
    std::vector<pid_t> out;
    for (auto& o : with("event", "start"))
      out.push_back(static_cast<pid_t>(o.at("pid").as_int64()));
    return out;
  }

  // Polls (real time) until `pred` holds; false after `limit`.
  static bool wait_for(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // One command line on the control socket; returns once it was applied.
  void control(const std::string& json) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (home_ / "tambad-control.sock").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("control socket");
    }
    std::string line = json + "\n";
    (void)!::write(fd, line.data(), line.size());
    char ok[3];
    (void)!::read(fd, ok, sizeof ok);
    ::close(fd);
  }

 private:
  fs::path root_, home_, bin_;
  std::vector<pid_t> own_;
};

}  // namespace tamba::testing
