// The hub against the stand-in daemon, through the interface the client
// actor uses: the request channel in, the reports out. Pauses run on a
// manual clock that notes every wait.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ipc/daemon_standin.hpp"
#include "ipc/noting_clock.hpp"
#include "tamba-core/engine/client_hub/hub.hpp"

namespace {

namespace hub = tamba::core::client_hub;
namespace rt = tamba::core::rt;
namespace v1 = tamba::proto::v1;
using tamba::testing::DaemonHome;
using tamba::testing::NotingClock;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

struct HubFixture : ::testing::Test {
  rt::Runtime runtime{2};
  NotingClock clock;
  std::optional<rt::BoundedSender<hub::HubRequest>> requests;
  rt::Receiver<hub::HubReport> reports;
  rt::JoinHandle<void> task;

  void start(std::optional<std::filesystem::path> program = std::nullopt) {
    auto [rtx, rrx] = hub::hub_request_channel();
    auto [ptx, prx] = rt::unbounded_channel<hub::HubReport>();
    requests = std::move(rtx);
    reports = std::move(prx);
    task = rt::spawn(runtime.executor(),
                     hub::client_hub_run(std::move(program), std::move(rrx), std::move(ptx),
                                         hub::HubContext{&clock, nullptr}));
  }
  // The clock keeps waits that are over, so n counts from the start of the test: the third pause
  // needs n = 3.
  bool wait_waits(std::size_t n) {
    return DaemonHome::wait_for([&] { return clock.waits().size() >= n; });
  }
  // Throws on a timeout because a fatal gtest assertion can't be used in a function that returns a
  // value.
  hub::HubReport next_report() {
    std::optional<hub::HubReport> r;
    DaemonHome::wait_for([&] { return (r = reports.try_recv()).has_value(); });
    if (!r) throw std::runtime_error("no report");
    return std::move(*r);
  }
  void send(std::string device, v1::Envelope env) {
    ASSERT_EQ(requests->try_send(hub::HubRequest{std::move(device), std::move(env)}),
              rt::TrySend::sent);
  }
  void finish() {
    requests.reset();
    rt::block_on(runtime.executor(), task.join());
  }
};

template <class F>
v1::Envelope env(std::uint32_t stream, F fill) {
  v1::Envelope e;
  e.stream = stream;
  fill(e.body);
  return e;
}

TEST_F(HubFixture, RetriesDoubleToFiveSecondsAndReportNothing) {
  DaemonHome d;
  start();
  // Doubling from 200 ms would give 6400 after 3200, so the limit of 5000 takes over and stays.
  const std::vector<long> expected{200, 400, 800, 1600, 3200, 5000, 5000};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(wait_waits(i + 1));
    ASSERT_EQ(clock.waits()[i], expected[i]);
    send("A", env(0, [](auto& b) { b.set_spawn({}); }));  // dropped while not connected
    clock.advance(ms(expected[i]));
  }
  // Failed attempts alone are silent: a lost report needs a connection that was up before.
  EXPECT_FALSE(reports.try_recv());
  finish();
}

TEST_F(HubFixture, IdentityBeforeWatchThenPeerListsAndOneLostWithoutPause) {
  DaemonHome d(R"({"device_id": "LOCALID", "device_name": "desk",
                   "peers": [{"deviceId": "P1", "name": "one"}]})");
  start();
  ASSERT_TRUE(wait_waits(1));
  clock.advance(200ms);
  ASSERT_TRUE(wait_waits(2));
  // The daemon comes up during the second pause, so the attempt after the 400 ms is the first that
  // can succeed.
  d.start();
  clock.advance(400ms);

  auto id = std::get<hub::HubIdentity>(next_report());
  EXPECT_EQ(id.device_id, "LOCALID");
  EXPECT_EQ(id.device_name, "desk");
  auto list = std::get<hub::HubPeerList>(next_report());
  ASSERT_EQ(list.list.peers.size(), 1u);
  EXPECT_EQ(list.list.peers[0].device_id, "P1");
  ASSERT_TRUE(DaemonHome::wait_for([&] { return !d.bodies().empty(); }));
  EXPECT_EQ(d.bodies().front(), "list_peers");
  // With watch set, the change pushed below arrives as a new list without another request.
  EXPECT_EQ(d.with("body", "list_peers").at(0).at("msg").at("watch").as_bool(), true);

  d.control(R"({"peers": [{"deviceId": "P2"}]})");
  list = std::get<hub::HubPeerList>(next_report());
  ASSERT_EQ(list.list.peers.size(), 1u);
  EXPECT_EQ(list.list.peers[0].device_id, "P2");

  d.control(R"({"exit": true})");
  EXPECT_TRUE(std::holds_alternative<hub::HubLost>(next_report()));
  // Then at once a new attempt (only the handshake's answer limits, never
  // a pause, come between), which fails and pauses for the first delay.
  ASSERT_TRUE(DaemonHome::wait_for([&] {
    // Two early pauses, at least one 5000 ms limit and the new pause make four. A last entry of
    // 5000 means an attempt is still under way.
    auto w = clock.waits();
    return w.size() >= 4 && w.back() != 5000;
  }));
  auto waits = clock.waits();
  EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 2), (std::vector<long>{200, 400}));
  for (std::size_t i = 2; i + 1 < waits.size(); ++i) EXPECT_EQ(waits[i], 5000);
  // 200 and not 800: the connection that succeeded set the doubling back to its start.
  EXPECT_EQ(waits.back(), 200);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(reports.try_recv());
  finish();
}

TEST_F(HubFixture, RoutesRequestsAndAnswers) {
  DaemonHome d(R"({"device_id": "LOCALID"})");
  d.start();
  start();
  // std::get throws on any other type, so these two lines also check the order of the reports.
  std::get<hub::HubIdentity>(next_report());
  std::get<hub::HubPeerList>(next_report());

  // The hub answers this itself, which is why the count of pings at the daemon is 0 below.
  send("P1", env(0, [](auto& b) { b.set_ping({}).nonce = 5; }));
  auto pong = std::get<hub::HubMessage>(next_report());
  EXPECT_EQ(pong.device_id, "P1");
  EXPECT_EQ(pong.envelope.body.pong()->nonce, 5u);

  send("P1", env(0, [](auto& b) { b.set_call({}).id = 9; }));
  auto reply = std::get<hub::HubMessage>(next_report());
  EXPECT_EQ(reply.device_id, "P1");
  EXPECT_EQ(reply.envelope.body.reply()->id, 9u);
  EXPECT_EQ(reply.envelope.body.reply()->payload.view(), "P1");  // the daemon saw the device id

  send("P2", env(4, [](auto& b) { b.set_attach({}); }));
  auto echoed = std::get<hub::HubMessage>(next_report());
  EXPECT_EQ(echoed.device_id, "P2");
  EXPECT_EQ(echoed.envelope.stream, 4u);

  send("P1", env(0, [](auto& b) { b.set_get_status({}); }));  // not for a computer: dropped
  // Also a marker: once its answer is here, a get_status sent before it would have been seen by
  // the daemon.
  send("P1", env(0, [](auto& b) { b.set_watch_sessions({}); }));
  auto sessions = std::get<hub::HubMessage>(next_report());
  EXPECT_EQ(sessions.device_id, "P1");
  auto seen = d.bodies();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ping"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "get_status"), 0);
  finish();
}

TEST_F(HubFixture, DroppingEverySenderEndsTheHubWhilePaused) {
  DaemonHome d;
  start();
  ASSERT_TRUE(wait_waits(1));
  // The clock is never advanced here, so the closed channel has to cut the pause short.
  finish();  // returns only once the hub has ended
  EXPECT_TRUE(task.is_finished());
}

TEST_F(HubFixture, EndsWhenReportsAreNoLongerTaken) {
  DaemonHome d;
  d.start();
  start();
  std::get<hub::HubIdentity>(next_report());
  reports = {};
  // Gives the hub something it can't deliver. The request sender is still held, so the end can't
  // come from that side.
  d.control(R"({"peers": []})");
  rt::block_on(runtime.executor(), task.join());
}

TEST_F(HubFixture, StartsTheDaemonWhenNothingAnswers) {
  DaemonHome d;
  start(d.program());
  // Moves the clock while the main thread waits for the report. It also stops if the hub ends
  // early, so the join can't hang.
  std::thread driver([&] {
    while (!d.count("listening") && !task.is_finished()) std::this_thread::sleep_for(2ms);
    // The hub now waits its 100 ms between tries; let them pass.
    for (int i = 0; i < 40 && reports.ready() == false; ++i) {
      clock.advance(100ms);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto id = std::get<hub::HubIdentity>(next_report());
  driver.join();
  EXPECT_EQ(id.device_id, "DAEMONDEVICEID00");
  EXPECT_EQ(d.count("start"), 1u);
  finish();
}

}  // namespace
