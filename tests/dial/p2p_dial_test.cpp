// The QUIC path: the route word, the route settle on the fake clock, and a
// dial through the library's QUIC endpoint to the stand-in computer, which
// is reached through the library's own accept path and a frame bridge to
// its TCP port.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/fake_layer.hpp"
#include "support/computer.hpp"
#include "support/standin.hpp"
#include "tamba-core/net/dial/p2p_attempt.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-crypto/encoding.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::dial;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace ip = boost::asio::ip;
using p2p::PathInfo;
using tamba::testing::StandIn;

PathInfo ip_path(const char* a, bool selected = true) {
  return PathInfo{ip::udp::endpoint(ip::make_address(a), 1), "", selected};
}
PathInfo relay_path(bool selected = true) {
  return PathInfo{std::nullopt, "https://relay.example", selected};
}

TEST(P2pRoute, Words) {
  struct Case {
    std::vector<PathInfo> paths;
    const char* want;
  };
  const std::vector<Case> cases{
      {{ip_path("10.1.2.3")}, "lan"},
      {{ip_path("172.16.0.9")}, "lan"},
      {{ip_path("172.32.0.9")}, "direct"},
      {{ip_path("192.168.4.4")}, "lan"},
      {{ip_path("169.254.1.1")}, "lan"},
      {{ip_path("fd12::1")}, "lan"},
      {{ip_path("fe80::1")}, "lan"},
      {{ip_path("127.0.0.1")}, "direct"},
      {{ip_path("2001:db8::1")}, "direct"},
      {{relay_path()}, "relay"},
      {{}, "relay"},
      {{ip_path("10.0.0.1", false), relay_path()}, "relay"},
      {{relay_path(false), ip_path("8.8.8.8")}, "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(p2p::p2p_route_kind(c.paths), c.want);
}

struct SettleTest : ::testing::Test {
  rt::Runtime runtime{2, "settle-test"};
  rt::ManualClock clock;
  rt::WatchSender<std::vector<PathInfo>> paths{std::vector<PathInfo>{relay_path()}};

  rt::JoinHandle<std::optional<std::string>> start(
      std::optional<rt::WatchReceiver<bool>> stop = std::nullopt) {
    auto h =
        rt::spawn(runtime.executor(), p2p_settle_route(paths.subscribe(), std::move(stop), clock));
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
    return h;
  }
  std::optional<std::string> result(rt::JoinHandle<std::optional<std::string>>& h) {
    return rt::block_on(runtime.executor(), h.join());
  }
};

TEST_F(SettleTest, MovesToDirectAfterThreeSeconds) {
  auto h = start();
  clock.advance(3s);
  paths.send({relay_path(false), ip_path("127.0.0.1")});
  EXPECT_EQ(result(h), std::optional<std::string>("direct"));
}

TEST_F(SettleTest, StaysOnTheRelayForFifteenSeconds) {
  auto h = start();
  clock.advance(14s);
  paths.send({relay_path()});  // a change that is still the relay
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  EXPECT_EQ(result(h), std::optional<std::string>("relay"));
}

TEST_F(SettleTest, StopAndEnd) {
  rt::WatchSender<bool> stop(false);
  auto h = start(stop.subscribe());
  stop.send(true);
  EXPECT_EQ(result(h), std::optional<std::string>("relay"));

  std::optional<rt::WatchSender<bool>> gone(std::in_place, false);
  auto h2 = start(gone->subscribe());
  gone.reset();  // the stop branch is ignored from now on
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h2.is_finished());
  paths = rt::WatchSender<std::vector<PathInfo>>(std::vector<PathInfo>{});  // the connection ended
  EXPECT_EQ(result(h2), std::nullopt);
}

tamba::crypto::PublicKey key_of(const std::string& hex) {
  auto b = *tamba::crypto::hex_decode(hex);
  tamba::crypto::PublicKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Copies frames from one transport to the other until either ends.
rt::Task<> pump(std::shared_ptr<FrameTransport> from, std::shared_ptr<FrameTransport> to) {
  for (;;) {
    auto f = co_await from->read_frame();
    if (!f || !*f) break;
    if (!co_await to->write_frame(**f)) break;
  }
  (void)to->close_write();
}

rt::Task<> bridge(rt::Receiver<p2p::AcceptedLink> rx, SocketAddr computer) {
  auto ex = rt::current_executor();
  while (auto link = co_await rx.recv()) {
    auto tcp = co_await tcp_connect_timeout(computer, 2s);
    if (!tcp) continue;
    std::shared_ptr<FrameTransport> a(std::move(link->transport)), b(std::move(*tcp));
    (void)rt::spawn(ex, pump(a, b));
    (void)rt::spawn(ex, pump(b, a));
  }
}

HandshakePayload greeting() { return tamba::testing::phone_greeting(); }

TEST(P2pDial, NoEndpointFailsAtOnce) {
  rt::Runtime runtime{2, "p2p-dial"};
  auto st = p2p::P2pState::create(tamba::crypto::identity_generate(), false, std::nullopt);
  DialTarget target{"dev", "Studio", tamba::crypto::identity_generate(), HandshakeMode::Connect,
                    std::nullopt};
  auto r = rt::block_on(runtime.executor(), p2p_dial(st, p2p::P2pAddrInfo{std::string(64, 'a'), ""},
                                                     target, greeting(), rt::system_clock()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no p2p endpoint");
}

TEST(P2pDial, UnparsableAddressFailsBeforeConnecting) {
  rt::Runtime runtime{2, "p2p-dial"};
  p2p::P2pOptions opts;
  opts.layer = std::make_shared<p2p::testing::FakeLayer>();  // its connect always fails "fake"
  auto st = p2p::P2pState::create(tamba::crypto::identity_generate(), false, std::nullopt, opts);
  rt::block_on(runtime.executor(), p2p::p2p_endpoint_ensure(st, {}));
  DialTarget target{"dev", "Studio", tamba::crypto::identity_generate(), HandshakeMode::Connect,
                    std::nullopt};
  const std::string id(64, 'a');
  struct Case {
    p2p::P2pAddrInfo info;
    bool parse_error;
  };
  for (const auto& c :
       {Case{{"not an id", "https://relay.example/"}, true},
        Case{{id.substr(1), "https://relay.example/"}, true}, Case{{id, "relay example"}, true},
        Case{{id, "https://relay.example/"}, false}}) {
    auto r = rt::block_on(runtime.executor(),
                          p2p_dial(st, c.info, target, greeting(), rt::system_clock()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text() != "fake", c.parse_error) << c.info.id << " " << c.info.relay;
  }
  rt::block_on(runtime.executor(), p2p::p2p_endpoint_close(st));
}

// The stand-in computer behind an endpoint that accepts through the
// library's accept path; both sides know only the stand-in relay.
struct ThroughRelay : ::testing::Test {
  rt::Runtime runtime{2, "p2p-dial"};
  StandIn computer{StandIn::python("standins/computer.py", {"--result", "1", "--name", "Studio"})};
  StandIn relay{StandIn::python("standins/relay.py")};
  std::vector<p2p::RelayEntry> relays{
      {"https://127.0.0.1:" + std::to_string(relay.port()) + "/", relay.preamble().at(0).substr(4),
       "", static_cast<std::uint16_t>(std::stoi(relay.preamble().at(1).substr(10)))}};
  ComputerKey key;
  std::shared_ptr<p2p::P2pState> server, client;
  rt::JoinHandle<void> bridge_task;
  p2p::P2pAddrInfo info;

  template <class T>
  T run(rt::Task<T> t) {
    return rt::block_on(runtime.executor(), std::move(t));
  }

  void SetUp() override {
    tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
    key.ed25519 = key_of(computer.preamble().at(0).substr(5, 64));
    key.x25519 = key_of(computer.preamble().at(0).substr(70, 64));
    p2p::P2pOptions opts;
    opts.hooks.loopback_candidates = true;
    auto [tx, rx] = rt::bounded_channel<p2p::AcceptedLink>(4);
    server = p2p::P2pState::create(tamba::crypto::identity_generate(), false, tx, opts);
    tx = {};
    run(p2p::p2p_endpoint_ensure(server, relays));
    bridge_task =
        rt::spawn(runtime.executor(),
                  bridge(std::move(rx), {ip::make_address("127.0.0.1"), computer.port()}));
    info = server->address_watch().get();
    for (int i = 0; i < 5000 && info.relay.empty(); ++i) {
      std::this_thread::sleep_for(1ms);
      info = server->address_watch().get();
    }
  }
  void start_client(p2p::LayerHooks hooks) {
    hooks.loopback_candidates = true;
    p2p::P2pOptions opts;
    opts.hooks = hooks;
    client = p2p::P2pState::create(tamba::crypto::identity_generate(), false, std::nullopt, opts);
    run(p2p::p2p_endpoint_ensure(client, relays));
  }
  DialTarget target() {
    return DialTarget{"dev-1", "Studio", tamba::crypto::identity_generate(), HandshakeMode::Connect,
                      key};
  }
  void TearDown() override {
    bridge_task.abort();
    if (client) run(p2p::p2p_endpoint_close(client));
    run(p2p::p2p_endpoint_close(server));
  }
};

TEST_F(ThroughRelay, ReachesTheStandInComputerAndMovesOffTheRelay) {
  auto server_ep = run(p2p::p2p_endpoint_handle(server));
  ASSERT_TRUE(server_ep);
  ASSERT_EQ(info.id, p2p::endpoint_id_text(server_ep->id()));
  ASSERT_EQ(info.relay, relays[0].url);
  p2p::LayerHooks delayed;
  delayed.direct_delay = 3s;
  start_client(delayed);
  auto [rtx, rrx] = rt::unbounded_channel<LinkReady>();
  const auto started = std::chrono::steady_clock::now();
  run(client_p2p_attempt(client, info, target(), greeting(), std::nullopt,
                         [tx = rtx](LinkReady r) { tx.send(std::move(r)); }));
  const auto took = std::chrono::steady_clock::now() - started;
  auto ready = rrx.try_recv();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->device_id, "dev-1");
  EXPECT_EQ(ready->route, "direct");
  EXPECT_EQ(ready->link.peer.ed25519, *key.ed25519);
  // Reported once the probe delay let it move, well before the 15 s limit.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s);
}

TEST_F(ThroughRelay, RelayOnlyIsReportedAsRelayWhenTheSettleTimeEnds) {
  p2p::LayerHooks relay_only;
  relay_only.relay_only = true;
  start_client(relay_only);
  auto dialed = run(p2p_dial(client, info, target(), greeting(), rt::system_clock()));
  ASSERT_TRUE(dialed.ok()) << dialed.error().text();
  rt::ManualClock clock;
  auto settle = rt::spawn(runtime.executor(), p2p_settle_route(dialed->paths, std::nullopt, clock));
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(14s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(settle.is_finished());
  clock.advance(1s);
  EXPECT_EQ(run(settle.join()), std::optional<std::string>("relay"));
}

}  // namespace
