// The user interface's first walk through the built library, against the
// stand-in computer with a real shell: pair by the code it shows, see it
// online, open its session, type a command, close the session. The process
// runs in a network namespace of its own, so the client's LAN sweep and QUIC
// endpoint only ever see loopback.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/standin.hpp"
#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

namespace fs = std::filesystem;

// clang-format off
enum Op : std::int32_t {
  close_session = 63, core_events = 64, core_init = 65, open_session = 118, pair_code = 119,
  send_text = 140, watch_sessions = 183,
};
// clang-format on
enum Tag : std::int32_t { computers = 0, pairing = 3 };

void write_file(const char* path, const std::string& text) { std::ofstream(path) << text; }

// Before main, while the process has one thread: a user and network
// namespace with loopback up, and a data home of its own.
bool isolate() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  if (uid != 0) {
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

const fs::path& home() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/bridge-walk-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

const bool kIsolated = [] {
  const bool ok = isolate();
  setenv("QUORLET_HOME", (home() / "home").c_str(), 1);
  return ok;
}();

const Library& lib() { return loaded_library(library_path()); }

// The next item of an event stream with this tag (its reader past the tag).
std::optional<Reply> next_event(std::int64_t port, std::int32_t tag,
                                std::chrono::milliseconds limit = 20'000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Bytes b = wait_one(port, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()));
    if (b.empty() || b[0] != 0) return std::nullopt;
    Reply r(std::move(b));
    r.action();
    if (r.i32() == tag) return r;
  }
  return std::nullopt;
}

// Stand-in lines until one holds `text`; empty when none came.
std::string line_with(testing::StandIn& computer, std::string_view text) {
  for (std::string l = computer.read_line(); !l.empty(); l = computer.read_line())
    if (l.find(text) != std::string::npos) return l;
  return {};
}

TEST(BridgeWalk, PairsByCodeSeesTheComputerOnlineAndDrivesItsShell) {
  ASSERT_TRUE(kIsolated) << "no network namespace";
  auto computer = testing::StandIn::python(
      "standins/computer.py",
      {"--link", "--shell", "--code", "123456", "--verdicts", "1", "--name", "desk"});
  const std::string addr = "127.0.0.1:" + std::to_string(computer.port());

  Reply info(lib().call_sync(core_init, core_init_args((home() / "app").string(), "phone")));
  ASSERT_EQ(info.action(), 0);
  const std::int64_t events = open_port();
  ASSERT_EQ(wait_one(lib().call(core_events, Args().str(std::to_string(events)).data())), Bytes{0});

  ASSERT_EQ(lib().call_sync(pair_code, Args().str("123456").opt(addr).data()), Bytes{0});
  std::string device_id;
  std::vector<std::string> states;
  while (auto e = next_event(events, pairing)) {
    states.push_back(e->str());
    const std::string name = e->str(), second = e->str();
    if (states.back() == "paired") {
      EXPECT_EQ(name, "desk");
      device_id = second;
      break;
    }
    if (states.back() == "failed") FAIL() << name << ": " << second;
  }
  ASSERT_FALSE(device_id.empty());
  EXPECT_EQ(states.front(), "connecting");

  // The session list is on screen: the client keeps its computers linked.
  ASSERT_EQ(lib().call_sync(watch_sessions, Args().i32(1).data()), Bytes{0});
  bool online = false;
  while (!online) {
    auto e = next_event(events, computers);
    ASSERT_TRUE(e) << "the computer never came online";
    const std::uint32_t count = e->u32();
    for (std::uint32_t i = 0; i < count && !online; ++i) {
      const std::string id = e->str(), name = e->str();
      e->i32();
      e->str();
      const std::string status = e->str();
      online = id == device_id && status == "online";
      if (!online) break;  // the record's other fields are not read
    }
  }

  Reply opened(lib().call_sync(
      open_session,
      Args().str(device_id).str("s1").u16(80).u16(24).flag(true).u8(2).flag(false).data()));
  ASSERT_EQ(opened.action(), 0);
  const std::uint32_t session = opened.u32();
  EXPECT_NE(line_with(computer, "body=attach"), "");

  ASSERT_EQ(lib().call_sync(send_text, Args().u32(session).str("echo hi").flag(true).data()),
            Bytes{0});
  const std::string input = line_with(computer, "body=input");
  EXPECT_NE(input, "");

  ASSERT_EQ(lib().call_sync(close_session, Args().u32(session).data()), Bytes{0});
  EXPECT_NE(line_with(computer, "body=detach"), "");
}

}  // namespace
}  // namespace tamba::ui
