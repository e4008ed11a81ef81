// The actor's background tasks against the stand-in rendezvous service and
// stand-in computer over loopback; their waits on a manual clock.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "server/service_fixture.hpp"
#include "support/computer.hpp"
#include "tamba-core/engine/background/background.hpp"
#include "tamba-core/net/secure/unpair.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::background;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace json = boost::json;
namespace crypto = tamba::crypto;
using tamba::core::server::testing::run;
using tamba::core::server::testing::Service;

std::mutex log_mu;
std::vector<std::string> log_lines;
void keep_line(std::string_view line) noexcept {
  std::lock_guard lk(log_mu);
  log_lines.emplace_back(line);
}
std::size_t lines_with(std::string_view text) {
  std::lock_guard lk(log_mu);
  std::size_t n = 0;
  for (const auto& l : log_lines) n += l.find(text) != std::string::npos;
  return n;
}

struct BackgroundTest : ::testing::Test {
  Service service{{"--plain"}};
  rt::ManualClock clock;
  crypto::DeviceIdentity identity = crypto::identity_generate();

  static void SetUpTestSuite() { tamba::core::log::install_sink(keep_line); }

  std::shared_ptr<tamba::core::server::ServerClient> client() {
    return tamba::core::server::ServerClient::create(service.base(), "", identity, 2, {},
                                                     service.options(&clock));
  }
  // Bodies of the recorded requests to one path, in order.
  std::vector<json::object> bodies(std::string_view method, std::string_view path) {
    std::vector<json::object> out;
    for (const auto& r : service.requests()) {
      if (r.at("method").as_string() != method || r.at("path").as_string() != path) continue;
      out.push_back(json::parse(r.at("body").as_string()).as_object());
    }
    return out;
  }
};

TEST_F(BackgroundTest, PairingsRegistrationGoesOnAfterAFailure) {
  service.script({{"method", "POST"},
                  {"path", "/v1/pairings"},
                  {"status", 500},
                  {"json", {{"error", "internal"}}}});
  run(pairings_registration_task(client(), {"AAAA", "BBBB"}));
  const auto sent = bodies("POST", "/v1/pairings");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("peer_id"), "AAAA");
  EXPECT_EQ(sent[1].at("peer_id"), "BBBB");
}

TEST_F(BackgroundTest, UnpairNoticeIsSignedByThisDevice) {
  run(unpair_notice_task(client(), identity, "PEERPEERPEERPEER"));
  const auto sent = bodies("DELETE", "/v1/pairings");
  ASSERT_EQ(sent.size(), 1u);
  const auto& b = sent[0];
  EXPECT_EQ(b.at("peer_id"), "PEERPEERPEERPEER");
  ASSERT_TRUE(b.at("ts").is_number());
  const auto ts = b.at("ts").to_number<std::uint64_t>();
  EXPECT_EQ(ts, clock.now_ms());
  const std::string proof(b.at("proof").as_string());
  const auto keys = crypto::identity_public_keys(identity);
  EXPECT_TRUE(unpair_notice_valid(keys, "PEERPEERPEERPEER", ts, proof, 0));
  // Bound to the peer it names and to its time.
  EXPECT_FALSE(unpair_notice_valid(keys, "OTHEROTHEROTHERO", ts, proof, 0));
  EXPECT_FALSE(unpair_notice_valid(keys, "PEERPEERPEERPEER", ts + 1, proof, 0));
}

TEST_F(BackgroundTest, PushTokenWithoutServiceTokenLogsOnce) {
  service.script({{"method", "POST"},
                  {"path", "/v1/token"},
                  {"status", 500},
                  {"times", 0},
                  {"json", {{"error", "internal"}}}});
  const auto before = lines_with("push token registration failed");
  run(push_token_task(client(), "fcm", "tok-1"));
  EXPECT_EQ(lines_with("push token registration failed"), before + 1);
  EXPECT_TRUE(bodies("POST", "/v1/push/token").empty());

  service.admin("POST", "/__reset");
  run(push_token_task(client(), "fcm", "tok-2"));
  const auto sent = bodies("POST", "/v1/push/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json::object{{"provider", "fcm"}, {"token", "tok-2"}}));
}

TEST_F(BackgroundTest, DirectNoticeReachesTheComputer) {
  tamba::testing::StandInComputer computer({"--result", "1"});
  tamba::proto::v1::Envelope env;
  env.body.set_ping({});
  run(direct_notice_task({computer.addr()}, computer.key(), identity, {}, env));
  EXPECT_EQ(computer.until("ENVELOPE ").rfind("ENVELOPE stream=0 body=ping", 0), 0u);
}

TEST_F(BackgroundTest, DirectNoticeGivesUpAfterFourSeconds) {
  // Accepts the connection and never answers the handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr addr{silent.local_endpoint().address(), silent.local_endpoint().port()};
  rt::Runtime runtime{1, "notice-test"};
  const auto keys = crypto::identity_public_keys(crypto::identity_generate());
  auto h = rt::spawn(runtime.executor(), direct_notice_task({addr}, ComputerKey{keys.x25519, {}},
                                                            identity, {}, {}, clock));
  for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(3900ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(h.is_finished());
  clock.advance(100ms);
  for (int i = 0; i < 2000 && !h.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(h.is_finished());
}

TEST(LanSweepTask, AnswersSortedAndProbesBounded) {
  using boost::asio::ip::make_address_v4;
  boost::asio::io_context io;
  using Acceptor = boost::asio::ip::tcp::acceptor;
  Acceptor late(io, {make_address_v4("127.0.0.9"), 0});
  const auto port = late.local_endpoint().port();
  Acceptor early(io, {make_address_v4("127.0.0.4"), port});
  std::vector<boost::asio::ip::address_v4> candidates;
  for (unsigned i = 100; i >= 1; --i) candidates.push_back(make_address_v4(0x7f000000u + i));
  std::size_t most = 0;
  lan_sweep::SweepOptions options;
  options.max_in_flight = &most;
  auto found = run(lan_sweep_task(candidates, port, options));
  EXPECT_EQ(found, (std::vector{make_address_v4("127.0.0.4"), make_address_v4("127.0.0.9")}));
  EXPECT_LE(most, lan_sweep::kMaxProbes);
  EXPECT_TRUE(run(lan_sweep_task({}, port)).empty());
}

TEST(LinkCheckTimer, ReturnsItsValueAfter15s) {
  rt::ManualClock clock;
  rt::Runtime runtime{1, "timer-test"};
  auto h = rt::spawn(runtime.executor(), link_check_timer("DEV", 77, clock));
  for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(14s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  auto due = rt::block_on(runtime.executor(), h.join());
  EXPECT_EQ(due.device_id, "DEV");
  EXPECT_EQ(due.value, 77u);
}

// A control connection that delivers two messages and then waits.
std::atomic<bool> connection_ended{false};
rt::Task<> two_messages(std::shared_ptr<tamba::core::server::ServerClient>,
                        rt::BoundedSender<tamba::core::control::ControlEvent> tx) {
  struct Ended {
    ~Ended() { connection_ended = true; }
  } ended;
  for (const char* id : {"A", "B"}) {
    tamba::core::control::ControlEvent e = tamba::core::control::PairingCheck{id};
    const bool sent = co_await tx.send(std::move(e));
    if (!sent) co_return;
  }
  co_await rt::system_clock().sleep_for(1h);
}

TEST(ControlForward, ForwardsUntilTheActorGoesAndStopsTheConnection) {
  rt::Runtime runtime{1, "control-test"};
  std::vector<std::string> seen;
  connection_ended = false;
  auto forward = [&](tamba::core::control::ControlEvent e) {
    seen.push_back(std::get<tamba::core::control::PairingCheck>(e).device_id);
    return seen.size() < 2;  // the actor is gone after the second
  };
  rt::block_on(runtime.executor(), control_forward_task(nullptr, forward, two_messages));
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
  for (int i = 0; i < 2000 && !connection_ended; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(connection_ended);
}

}  // namespace
