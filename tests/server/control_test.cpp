// The control connection: frames read and written, the URL, and sessions
// and the reconnecting loop against the stand-in service on the fake clock
// with the jitter pinned.
#include <gtest/gtest.h>

#include "server/service_fixture.hpp"
#include "tamba-core/service/control/control.hpp"

namespace tamba::core::control {
namespace {

using server::testing::run;
using server::testing::Service;
namespace json = boost::json;
using namespace std::chrono_literals;

// Every draw is zero: every jitter factor is exactly 0.5.
class ZeroRandom final : public rt::Random {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
};

TEST(ControlFrames, ReadTable) {
  auto hello = read_control_frame(
      R"({"t":"hello","asleep_peers":[{"why":"x"},{"device_id":"A","why":"lid"},{"device_id":"B"}],
          "feedback_unread":3,"account_required":true,"iroh_peers":[{"device_id":"C","endpoint":"e"}]})");
  ASSERT_EQ(hello.kind, ControlFrame::Kind::hello);
  ASSERT_EQ(hello.events.size(), 2u);
  auto h = std::get<control::Hello>(hello.events[0]);
  EXPECT_TRUE(h.online_peers.empty());
  EXPECT_EQ(h.asleep_peers, (std::vector<AsleepPeer>{{"A", "lid"}, {"B", ""}}));
  EXPECT_EQ(h.feedback_unread, 3);
  EXPECT_TRUE(h.account_required);
  EXPECT_EQ(std::get<control::PeerEndpoint>(hello.events[1]),
            (control::PeerEndpoint{"C", "e", ""}));

  EXPECT_EQ(read_control_frame(R"({"t":"ping"})").kind, ControlFrame::Kind::ping);
  for (const char* ignored :
       {R"({"t":"pong"})", R"({"x":1})", "not json", R"({"t":"what"})", "[1]",
        R"({"t":"key_request","request":{"device_id":"d"}})", R"({"t":"feedback","kind":5})"})
    EXPECT_EQ(read_control_frame(ignored).kind, ControlFrame::Kind::ignored) << ignored;
  auto one = [](const char* text) {
    auto f = read_control_frame(text);
    EXPECT_EQ(f.events.size(), 1u) << text;
    return f.events.empty() ? ControlEvent(control::SignedOut{}) : f.events[0];
  };
  EXPECT_EQ(std::get<control::Presence>(one(R"({"t":"presence","device_id":"D","online":"yes"})")),
            (control::Presence{"D", false, ""}));
  EXPECT_EQ(
      std::get<control::Incoming>(one(R"({"t":"incoming","from":"F","purpose":"pair","token":7})")),
      (control::Incoming{"F", "", "", "", true}));
  EXPECT_EQ(
      std::get<control::Unpaired>(one(R"({"t":"unpaired","device_id":"D","proof":"p","ts":1.5})")),
      (control::Unpaired{"D", "p", 0}));
  EXPECT_EQ(std::get<control::Sync>(one(R"({"t":"sync","version":9})")).version, 9);
  EXPECT_EQ(std::get<control::Sync>(one(R"({"t":"sync","version":18446744073709551615})")).version,
            0);
  EXPECT_EQ(
      std::get<control::KeyRequestEvent>(
          one(R"({"t":"key_request","request":{"device_id":"d","ed25519":"e","x25519":"x","kind":2}})"))
          .request.device_id,
      "d");
  EXPECT_TRUE(std::holds_alternative<control::KeyGrant>(one(R"({"t":"key_grant"})")));
  EXPECT_TRUE(std::holds_alternative<control::KeyDenied>(one(R"({"t":"key_denied"})")));
  EXPECT_EQ(std::get<control::KeyRequestDone>(one(R"({"t":"key_request_done","device_id":"Q"})"))
                .device_id,
            "Q");
  EXPECT_TRUE(std::holds_alternative<control::SignedOut>(one(R"({"t":"signed_out"})")));
  EXPECT_EQ(
      std::get<control::PairingCheck>(one(R"({"t":"pairing_check","device_id":"P"})")).device_id,
      "P");
  EXPECT_EQ(std::get<control::Feedback>(one(R"({"t":"feedback","kind":"reply","message":null})"))
                .push.kind,
            "reply");
}

TEST(ControlFrames, WrittenFramesAndUrl) {
  EXPECT_EQ(control_ping_frame(), R"({"t":"ping"})");
  EXPECT_EQ(control_pong_frame(), R"({"t":"pong"})");
  EXPECT_EQ(control_sleeping_frame("lid"), R"({"t":"sleeping","why":"lid"})");
  EXPECT_EQ(
      control_links_frame({{"A", "direct", 0}, {"B", "relay", 12}}),
      R"({"t":"links","links":[{"device":"A","path":"direct"},{"device":"B","path":"relay","rtt":12}]})");
  EXPECT_EQ(control_iroh_frame("e", ""), R"({"t":"iroh","endpoint":"e","relay":""})");
  EXPECT_EQ(control_url("https://h:1/x", "T", ""), "wss://h:1/x/v1/control?auth=T");
  EXPECT_EQ(control_url("http://h", "T", "&access=a%20b"), "ws://h/v1/control?auth=T&access=a%20b");
}

class ControlTest : public ::testing::Test {
 protected:
  std::shared_ptr<server::ServerClient> client(std::string base = "") {
    auto options = service.options(&clock);
    options.random = &zero;
    return server::ServerClient::create(base.empty() ? service.base() : base, "",
                                        crypto::identity_generate(), 1, {}, options);
  }
  // The next event, waiting in real time (the stand-in is a real process).
  std::optional<ControlEvent> next(rt::Receiver<ControlEvent>& rx,
                                   std::chrono::milliseconds limit = 10s) {
    auto got = run(rt::timeout(limit, rx.recv()));
    if (!got) return std::nullopt;
    return *got;
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    auto v = service.admin("GET", "/__control");
    for (const auto& f : v.as_array()) out.emplace_back(f.as_string());
    return out;
  }
  // Control connections the service has accepted so far.
  std::int64_t controls() {
    return service.admin("GET", "/__stats").at("controls").to_number<std::int64_t>();
  }
  void push(json::object frame) {
    service.admin("POST", "/__control", json::value(std::move(frame)));
  }
  template <class F>
  bool eventually(F ready) {
    for (int i = 0; i < 500; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Service service;
  rt::ManualClock clock;
  ZeroRandom zero;
};

TEST_F(ControlTest, SessionGreetingPingAndSleep) {
  auto c = client();
  c->publish_links({{"P", "direct", 0}});
  auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
  auto trigger = std::make_shared<RttTrigger>();
  auto session = rt::spawn(rt::core_runtime().executor(), server_control_session(c, tx, trigger));
  ASSERT_TRUE(eventually([&] { return controls() == 1; }));
  push({{"t", "hello"}, {"online_peers", json::array{"A", 5}}});
  auto hello = next(rx);
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<control::Hello>(*hello).online_peers, (std::vector<std::string>{"A"}));
  EXPECT_EQ(trigger->get(), 1u);
  ASSERT_TRUE(eventually([&] { return received().size() >= 1; }));
  // The greeting's answer comes first: no ping goes out on connecting.
  EXPECT_EQ(received().at(0), R"({"t":"links","links":[{"device":"P","path":"direct"}]})");
  push({{"t", "ping"}});
  ASSERT_TRUE(eventually([&] { return received().size() >= 2; }));
  EXPECT_EQ(received().at(1), R"({"t":"pong"})");
  c->publish_links({{"P", "relay", 40}});
  ASSERT_TRUE(eventually([&] { return received().size() >= 3; }));
  EXPECT_EQ(received().at(2), R"({"t":"links","links":[{"device":"P","path":"relay","rtt":40}]})");
  c->control().sleep_reason.set("");  // no change: nothing sent
  c->control().sleep_reason.set("lid closed");
  auto end = run(session.join());
  ASSERT_TRUE(end.ok()) << end.error().describe();
  EXPECT_FALSE(end->reconnect_now);
  EXPECT_EQ(received().back(), R"({"t":"sleeping","why":"lid closed"})");
  EXPECT_TRUE(c->control().sleep_delivered.take());
  EXPECT_GT(c->control().last_heard_ms.load(), 0u);
}

// A reason set while the session is connecting takes effect once it is up;
// one set and withdrawn again in that time sends nothing.
TEST_F(ControlTest, SleepReasonSetWhileConnecting) {
  struct Case {
    std::vector<std::string> reasons;
    bool sleeps;
  };
  for (const auto& k : {Case{{"lid closed"}, true}, Case{{"lid closed", ""}, false}}) {
    SCOPED_TRACE(k.reasons.size());
    service.admin("POST", "/__reset");
    auto c = client();
    auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
    service.config({{"hold_control", true}});
    auto session = rt::spawn(rt::core_runtime().executor(),
                             server_control_session(c, tx, std::make_shared<RttTrigger>()));
    ASSERT_TRUE(eventually([&] {
      auto calls = service.calls();
      return std::find(calls.begin(), calls.end(), "GET /v1/control") != calls.end();
    }));
    for (const auto& why : k.reasons) c->control().sleep_reason.set(why);
    const auto sent = received().size();
    service.config({{"hold_control", false}});
    if (k.sleeps) {
      auto end = run(session.join());
      ASSERT_TRUE(end.ok()) << end.error().describe();
      EXPECT_FALSE(end->reconnect_now);
      EXPECT_EQ(received().size(), sent + 1);
      EXPECT_EQ(received().back(), R"({"t":"sleeping","why":"lid closed"})");
      EXPECT_TRUE(c->control().sleep_delivered.take());
    } else {
      // Up and waiting on its idle and ping deadlines, nothing sent.
      ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(session.is_finished());
      EXPECT_EQ(received().size(), sent);
      EXPECT_FALSE(c->control().sleep_delivered.take());
      session.abort();
    }
  }
}

// The interval's first tick is spent at the start: the first ping goes
// 25 s after connecting, then one every 25 s.
TEST_F(ControlTest, FirstPingOnePeriodAfterConnecting) {
  auto c = client();
  auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
  auto session = rt::spawn(rt::core_runtime().executor(),
                           server_control_session(c, tx, std::make_shared<RttTrigger>()));
  ASSERT_TRUE(eventually([&] { return controls() == 1; }));
  auto pings = [&] {
    auto frames = received();
    return std::count(frames.begin(), frames.end(), R"({"t":"ping"})");
  };
  // The idle and the ping deadlines.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pings(), 0);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    clock.advance(25s - 1ms);
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pings(), n - 1);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return pings() == n; }));
    // The pong has moved the idle deadline on.
    ASSERT_TRUE(eventually([&] {
      return c->control().last_heard_ms.load() == clock.now_ms() && clock.sleepers() >= 2;
    }));
  }
  EXPECT_FALSE(session.is_finished());
  session.abort();
}

TEST_F(ControlTest, IdleSessionEnds) {
  auto c = client();
  auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
  auto session = rt::spawn(rt::core_runtime().executor(),
                           server_control_session(c, tx, std::make_shared<RttTrigger>()));
  ASSERT_TRUE(eventually([&] { return controls() == 1; }));
  // In its loop, with the idle and the ping deadlines.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
  // Silent from the start: the pings at 25 s and 50 s get no answer, and
  // the idle deadline, 70 s after connecting, ends the session.
  push({{"__silent", true}});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0 || session.is_finished(); }));
    clock.advance(25s);
  }
  ASSERT_TRUE(eventually([&] { return session.is_finished(); }));
  auto end = run(session.join());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().describe(), "control connection idle");
}

TEST_F(ControlTest, RefusedUpgradeEmptiesTheSlot) {
  auto c = client();
  ASSERT_TRUE(run(c->ensure_token()).ok());
  service.config({{"forget_tokens", true}});
  auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
  auto end = run(server_control_session(c, tx, std::make_shared<RttTrigger>()));
  ASSERT_FALSE(end.ok());
  ASSERT_NE(end.error().service(), nullptr);
  EXPECT_EQ(*end.error().service(),
            (server::ServiceError{"unauthorized", "sign in again", "", 401}));
  EXPECT_FALSE(c->token_slot());
}

TEST_F(ControlTest, BackoffScheduleWithJitterPinned) {
  auto c = client("https://127.0.0.1:1");
  auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
  auto loop = rt::spawn(rt::core_runtime().executor(), server_control_loop(c, tx));
  // Pinned jitter halves every wait: 0.5 s doubling to 30 s gives these.
  const std::chrono::milliseconds waits[] = {250ms, 500ms, 1s, 2s, 4s, 8s, 15s, 15s};
  for (auto wait : waits) {
    auto status = next(rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<control::Status>(*status).code, "unreachable");
    // The loop's wait beside the relay timing task's.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
    clock.advance(wait - 1ms);
    EXPECT_FALSE(next(rx, 100ms)) << wait.count();
    clock.advance(1ms);
  }
  ASSERT_TRUE(next(rx));
  loop.abort();
}

TEST_F(ControlTest, AfterSleepingTheNextSessionWaitsAMinuteOrTheSignal) {
  for (bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "the reconnect signal" : "the minute");
    auto c = client();
    auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
    auto sessions = [&] { return controls(); };
    const auto before = sessions();
    auto loop = rt::spawn(rt::core_runtime().executor(), server_control_loop(c, tx));
    ASSERT_TRUE(eventually([&] { return sessions() == before + 1; }));
    // In its loop: the relay timing task's wait and the session's idle and
    // ping deadlines.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 3; }));
    c->control().sleep_reason.set("lid closed");
    auto status = next(rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<control::Status>(*status).message, "closed");
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
    clock.advance(250ms);  // the back-off, halved by the pinned jitter
    // Now the loop waits for the device to wake.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
    if (signal) {
      c->control().reconnect.raise();
    } else {
      clock.advance(60s - 1ms);
      ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(sessions(), before + 1);
      clock.advance(1ms);
    }
    ASSERT_TRUE(eventually([&] { return sessions() == before + 2; }));
    EXPECT_EQ(c->control().sleep_reason.get(), "");
    loop.abort();
  }
}

TEST_F(ControlTest, DisabledWaitsExactlyTenMinutes) {
  service.config({{"refuse_control",
                   {{"status", 403}, {"error", "forbidden"}, {"message", "device disabled"}}}});
  auto c = client();
  auto [tx, rx] = rt::bounded_channel<ControlEvent>(8);
  auto loop = rt::spawn(rt::core_runtime().executor(), server_control_loop(c, tx));
  auto status = next(rx);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<control::Status>(*status).code, "disabled");
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
  clock.advance(600s - 1ms);
  EXPECT_FALSE(next(rx, 200ms));
  clock.advance(1ms);
  EXPECT_TRUE(next(rx));
  loop.abort();
}

}  // namespace
}  // namespace tamba::core::control
