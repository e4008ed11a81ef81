// The start-up through the built library, as the user interface calls it:
// "core_init first", the real client engine started by core_events, a
// second stream that ends the first and gets the state again, and the
// language told to the stand-in daemon. One process per case (ctest), so
// each starts with no core state.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "ipc/daemon_standin.hpp"
#include "server/service_fixture.hpp"
#include "ui_harness/daemon_library.hpp"
#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHome;

enum Op : std::int32_t {
  admin_start = 35,
  core_events = 64,
  core_init = 65,
  feedback_mark_read = 72,
  log_note = 110,
  read_log = 124,
  set_language = 146,
  set_server_url = 152
};

DaemonHome& home() { return daemon_home("{}"); }
const Library& lib() { return daemon_library("{}"); }

// Tags of the stream's items until `tag` arrives (or 30 items, or a
// timeout); the last one is `tag` when it came.
std::vector<std::int32_t> until(std::int64_t port, std::int32_t tag) {
  std::vector<std::int32_t> tags;
  while (tags.size() < 30) {
    Bytes b = wait_one(port, 10'000ms);
    if (b.empty() || b[0] != 0) break;
    Reply r(std::move(b));
    r.action();
    tags.push_back(r.i32());
    if (tags.back() == tag) break;
  }
  return tags;
}

TEST(CoreUi, EventsBeforeInitAnswerCoreInitFirst) {
  const std::int64_t sink = open_port();
  Reply r(wait_one(lib().call(core_events, Args().str(std::to_string(sink)).data())));
  EXPECT_EQ(r.action(), 1);
  EXPECT_EQ(r.str(), "core_init first");
  EXPECT_TRUE(r.done());
}

TEST(CoreUi, ASecondStreamEndsTheFirstAndTheStateFollows) {
  const fs::path dir = home().home() / "app";
  Reply info(lib().call_sync(core_init, core_init_args(dir.string(), "phone")));
  ASSERT_EQ(info.action(), 0);
  EXPECT_EQ(info.str().size(), 16u);  // device id
  EXPECT_EQ(info.str().size(), 14u);  // fingerprint
  EXPECT_TRUE(fs::exists(dir));

  const std::int64_t first = open_port();
  EXPECT_EQ(wait_one(lib().call(core_events, Args().str(std::to_string(first)).data())), Bytes{0});
  EXPECT_EQ(until(first, 0).back(), 0);  // the computers, once the client runs
  EXPECT_TRUE(fs::exists(dir / "quorlet.db"));

  const std::int64_t second = open_port();
  EXPECT_EQ(wait_one(lib().call(core_events, Args().str(std::to_string(second)).data())), Bytes{0});
  // The first stream closes; the client sends its state again on the new one.
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    Bytes b = wait_one(first, 5000ms);
    if (b.empty()) break;
    closed = b == Bytes{2};
  }
  EXPECT_TRUE(closed);
  const auto tags = until(second, 12);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), 12);
}

// The log is empty before any start; once core_init started it in the
// data directory, a note the user interface logs comes back.
TEST(CoreUi, ReadLogGivesWhatWasLogged) {
  Reply before(wait_one(lib().call(read_log, {})));
  EXPECT_EQ(before.action(), 0);
  EXPECT_EQ(before.str(), "");

  const fs::path dir = home().home() / "logs-app";
  ASSERT_EQ(Reply(lib().call_sync(core_init, core_init_args(dir.string(), "phone"))).action(), 0);
  EXPECT_EQ(lib().call_sync(log_note, Args().str("a note from the test").data()), Bytes{0});
  Reply after(wait_one(lib().call(read_log, {})));
  EXPECT_EQ(after.action(), 0);
  EXPECT_NE(after.str().find("a note from the test"), std::string::npos);
}

// The administration task starts the stand-in daemon itself (its output
// goes nowhere, so the test's own output ends with the test).
TEST(CoreUi, TheLanguageReachesTheDaemon) {
  const std::int64_t admin = open_port();
  EXPECT_EQ(wait_one(lib().call(admin_start, Args().str(std::to_string(admin)).opt({}).data())),
            Bytes{0});
  Reply connected(wait_one(admin, 20'000ms));
  ASSERT_EQ(connected.action(), 0);
  ASSERT_EQ(connected.i32(), 0);

  Reply lang(lib().call_sync(set_language, Args().str(" ZH_cn ").data()));
  EXPECT_EQ(lang.action(), 0);
  EXPECT_EQ(lang.str(), "zh");
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    for (auto& o : home().with("body", "hello")) {
      const auto* msg = o.if_contains("msg");
      seen = seen ||
             (msg && msg->as_object().if_contains("lang") && msg->as_object().at("lang") == "zh");
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(seen);
  for (pid_t pid : home().daemon_pids()) ::kill(pid, SIGKILL);
}

// The feedback operations' direct route asks the running engine for its
// service client: without a service set up it is LAN-only; once one is
// set, the request goes with the token that client holds.
TEST(CoreUi, FeedbackDirectlyTakesTheEnginesServiceClient) {
  const fs::path dir = home().home() / "feedback-app";
  ASSERT_EQ(Reply(lib().call_sync(core_init, core_init_args(dir.string(), "phone"))).action(), 0);
  const std::int64_t events = open_port();
  ASSERT_EQ(wait_one(lib().call(core_events, Args().str(std::to_string(events)).data())), Bytes{0});
  const auto mark_read = [] {
    Reply r(wait_one(lib().call(feedback_mark_read, Args().flag(false).data()), 10'000ms));
    EXPECT_EQ(r.action(), 0);
    const std::string error = r.str();
    return std::pair{r.str(), error};
  };
  EXPECT_EQ(mark_read().first, "no_server");

  core::server::testing::Service service({"--plain"});
  service.script({{"method", "POST"}, {"path", "/v1/feedback/read"}, {"json", {}}});
  ASSERT_EQ(lib().call_sync(set_server_url, Args().str(service.base()).data()), Bytes{0});
  std::pair<std::string, std::string> answer;
  // The engine takes the address on its own task; until then it is LAN-only.
  for (int i = 0; i < 100; ++i) {
    answer = mark_read();
    if (answer.first != "no_server") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, (std::pair<std::string, std::string>{"", ""}));
  const auto requests = service.requests();
  const auto read = std::find_if(requests.begin(), requests.end(),
                                 [](const auto& r) { return r.at("path") == "/v1/feedback/read"; });
  ASSERT_NE(read, requests.end());
  const auto& auth = read->at("headers").as_object().at("authorization").as_string();
  EXPECT_TRUE(auth.starts_with("Bearer ")) << auth;
}

}  // namespace
}  // namespace tamba::ui
