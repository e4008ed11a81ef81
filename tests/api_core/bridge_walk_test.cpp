// The user interface's first walk through the built library, against the
// stand-in computer with a real shell: pair by the code it shows, see it
// online, open its session, type a command, close the session. The process
// runs in a network namespace of its own, so the client's LAN sweep and QUIC
// endpoint only ever see loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/daemon_standin.hpp"
#include "server/service_fixture.hpp"
#include "support/standin.hpp"
#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

namespace fs = std::filesystem;

using namespace walk;

const fs::path& home() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/bridge-walk-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

const bool kIsolated = isolate_network();

// The data home is made when the tests start, so listing them leaves no
// folder behind, and goes with them; the library stays loaded.
class DataHome : public ::testing::Environment {
 public:
  void SetUp() override { setenv("QUORLET_HOME", (home() / "home").c_str(), 1); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home(), ec);
  }
};
const auto* const kDataHome = ::testing::AddGlobalTestEnvironment(new DataHome);

const Library& lib() { return loaded_library(library_path()); }

// Stand-in lines until one holds `text`; empty when none came.
std::string line_with(testing::StandIn& computer, std::string_view text) {
  for (std::string l = computer.read_line(); !l.empty(); l = computer.read_line())
    if (l.find(text) != std::string::npos) return l;
  return {};
}

TEST(BridgeWalk, PairsByCodeSeesTheComputerOnlineAndDrivesItsShell) {
  ASSERT_TRUE(kIsolated) << "no network namespace";
  const fs::path files = home() / "shared";
  fs::create_directories(files);
  std::ofstream(files / "report.txt") << "on the computer\n";
  auto computer = testing::StandIn::python(
      "standins/computer.py",
      {"--link", "--shell", "--files-root", files.string(), "--code", "123456", "--verdicts", "1",
       "--name", "desk", "--features", "files,upload,git"});
  const std::string addr = "127.0.0.1:" + std::to_string(computer.port());

  Reply info(lib().call_sync(core_init, core_init_args((home() / "app").string(), "phone")));
  ASSERT_EQ(info.action(), 0);
  const std::int64_t events = open_port();
  ASSERT_EQ(wait_one(lib().call(core_events, Args().str(std::to_string(events)).data())), Bytes{0});

  // The stand-in rendezvous service, plain on loopback, greets the client.
  core::server::testing::Service service({"--plain"});
  ASSERT_EQ(lib().call_sync(set_server_url, Args().str(service.base()).data()), Bytes{0});
  bool connected = false;
  for (int i = 0; i < 50 && !connected; ++i) {
    service.admin("POST", "/__control", boost::json::object{{"t", "hello"}});
    if (auto e = next_event(events, server_state, 200ms)) connected = e->u8() == 1;
  }
  EXPECT_TRUE(connected);

  std::string error;
  const std::string device_id = pair_by_code(lib(), events, "123456", addr, &error);
  ASSERT_FALSE(device_id.empty()) << error;
  // The session list is on screen: the client keeps its computers linked.
  ASSERT_EQ(lib().call_sync(watch_sessions, Args().i32(1).data()), Bytes{0});
  // The service reports the computer online; only then is it dialled.
  service.admin("POST", "/__control",
                boost::json::object{{"t", "presence"}, {"device_id", device_id}, {"online", true}});
  ASSERT_TRUE(wait_online(events, device_id));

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
  // The shell's answer comes back as the session's screen.
  bool echoed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !echoed && std::chrono::steady_clock::now() < until;) {
    auto e = next_event(events, screen, 1000ms);
    if (!e) continue;
    std::uint32_t shown = 0;
    for (const auto& row : screen_rows(*e, &shown))
      echoed = echoed || (shown == session && row == "hi");
  }
  EXPECT_TRUE(echoed) << "no screen row \"hi\"";

  ASSERT_EQ(lib().call_sync(close_session, Args().u32(session).data()), Bytes{0});
  EXPECT_NE(line_with(computer, "body=detach"), "");

  Reply listing(wait_one(
      lib().call(fs_list, Args().str(device_id).str("/").u32(0).u32(0).i32(0).data()), 10'000ms));
  ASSERT_EQ(listing.action(), 0) << [&] {
    Reply r(listing.bytes());
    r.action();
    return r.str() + " / " + r.str();
  }();
  EXPECT_EQ(listing_names(listing), std::vector<std::string>{"report.txt"});

  // The file both ways: down next to the app, then up again under a new name.
  const fs::path local = home() / "report-copy.txt";
  Reply down(lib().call_sync(download_file,
                             Args().str(device_id).str("/report.txt").str(local.string()).data()));
  ASSERT_EQ(down.action(), 0);
  const TransferEnd got = transfer_end(events, down.i64());
  ASSERT_EQ(got.state, "done") << got.error;
  std::ifstream in(local);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "on the computer\n");
  Reply up(lib().call_sync(upload_file,
                           Args().str(device_id).str(local.string()).str("back.txt").data()));
  ASSERT_EQ(up.action(), 0);
  const TransferEnd sent = transfer_end(events, up.i64());
  ASSERT_EQ(sent.state, "done") << sent.error;
  EXPECT_TRUE(fs::exists(files / "back.txt"));

  Reply status(wait_one(lib().call(git_status, Args().str(device_id).str("/").data()), 20'000ms));
  ASSERT_EQ(status.action(), 0);
  std::string branch;
  const auto changed = git_changes(status, &branch);
  EXPECT_FALSE(branch.empty());
  EXPECT_NE(std::find(changed.begin(), changed.end(), "a.txt"), changed.end());
}

// Beside the local daemon, the computer this runs on comes through it, and a
// session opened on it is attached there.
TEST(BridgeWalk, OnTheDesktopTheLocalComputerComesThroughTheDaemon) {
  ASSERT_TRUE(kIsolated) << "no network namespace";
  tamba::testing::DaemonHome daemon(
      R"({"device_id": "DAEMONDEVICEID00", "device_name": "studio"})");
  Reply info(lib().call_sync(core_init_via_tambad, Args()
                                                       .str((home() / "desk-app").string())
                                                       .str(daemon.program().parent_path().string())
                                                       .data()));
  ASSERT_EQ(info.action(), 0);
  const std::int64_t events = open_port();
  ASSERT_EQ(wait_one(lib().call(core_events, Args().str(std::to_string(events)).data())), Bytes{0});
  ASSERT_TRUE(wait_online(events, "DAEMONDEVICEID00"));

  Reply opened(lib().call_sync(open_session, Args()
                                                 .str("DAEMONDEVICEID00")
                                                 .str("s1")
                                                 .u16(80)
                                                 .u16(24)
                                                 .flag(true)
                                                 .u8(2)
                                                 .flag(false)
                                                 .data()));
  ASSERT_EQ(opened.action(), 0);
  bool attached = false;
  for (int i = 0; i < 200 && !attached; ++i) {
    attached = !daemon.with("body", "attach").empty();
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(attached) << [&] {
    std::string bodies;
    for (auto& o : daemon.received())
      if (auto* b = o.if_contains("body")) bodies += std::string(b->as_string()) + " ";
    return bodies;
  }();
  for (pid_t pid : daemon.daemon_pids()) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tamba::ui
