/*
 * Checks how a P2pState keeps one endpoint in step with its relay list, the machine's addresses
 * and a published address. Plain table tests cover the key derivation, the tunnel names and the
 * choice of addresses to bind. The fixture tests call p2p_endpoint_ensure and then look at what
 * reached FakeLayer: the number of binds, the configs handed over and the endpoints made. The
 * interface watch runs on a manual clock and reads a snapshot shared under a mutex, so a test
 * changes the snapshot, lets the watch fall asleep, advances the clock and waits for the bind.
 */
#include "tamba-core/net/p2p/state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/fake_layer.hpp"
#include "tamba-core/net/p2p/key.hpp"
#include "tamba-crypto/primitives.hpp"

namespace {
using namespace tamba::core::p2p;
using namespace std::chrono_literals;
using tamba::core::p2p::testing::FakeLayer;
namespace rt = tamba::core::rt;
namespace ip = boost::asio::ip;
namespace crypto = tamba::crypto;

// 64 hex digits decode to the 32 bytes of 0xaa that the pin checks expect.
const std::string kDigest(64, 'a');

// The runtime is declared first and so destroyed last, after the states and the clock. The mutex
// and the snapshot are shared pointers because the interface callback keeps its own references to
// them.
struct P2pStateTest : ::testing::Test {
  rt::Runtime runtime{2, "p2p-test"};
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  rt::ManualClock clock;
  crypto::DeviceIdentity identity = crypto::identity_generate();
  std::shared_ptr<std::mutex> iface_mu = std::make_shared<std::mutex>();
  std::shared_ptr<IfaceSnapshot> ifaces = std::make_shared<IfaceSnapshot>();

  template <class T>
  T run(rt::Task<T> t) {
    return rt::block_on(runtime.executor(), std::move(t));
  }

  // Builds a state on the fixture's layer and clock and records it in states, which TearDown needs
  // to close it. The ProxyEnv is set but empty, so these states get no relay proxy.
  std::shared_ptr<P2pState> make(bool watch) {
    P2pOptions o;
    o.layer = layer;
    o.clock = &clock;
    o.proxy_env = tamba::core::proxy::ProxyEnv{};
    // Called from the runtime's threads while a test may be in set_ifaces, so it copies the
    // snapshot under the lock.
    o.ifaces = [mu = iface_mu, snap = ifaces] {
      std::lock_guard lk(*mu);
      return *snap;
    };
    states.push_back(P2pState::create(identity, watch, std::nullopt, std::move(o)));
    return states.back();
  }
  // Every task ends before the runtime goes.
  void TearDown() override {
    // Closing comes before dropping the references. The wait after it, up to 2000 rounds of 1 ms,
    // lets sleeping tasks leave the clock, which they reach through a plain pointer into this
    // fixture.
    for (auto& st : states) run(p2p_endpoint_close(st));
    states.clear();
    for (int i = 0; i < 2000 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::shared_ptr<P2pState>> states;
  void set_ifaces(IfaceSnapshot s) {
    std::lock_guard lk(*iface_mu);
    *ifaces = std::move(s);
  }
};

IfaceAddr v4(const char* a, int prefix) {
  return IfaceAddr{ip::make_address(a), std::uint8_t(prefix)};
}
IfaceAddr v6(const char* a, int prefix, bool temporary = false) {
  IfaceAddr x{ip::make_address(a), std::uint8_t(prefix)};
  x.temporary = temporary;
  return x;
}
// Port 0 is part of the expected value: the state asks for an address and leaves the port to the
// system.
LocalBindAddr bind_of(const char* a, int prefix) {
  return LocalBindAddr{ip::udp::endpoint(ip::make_address(a), 0), std::uint8_t(prefix)};
}

TEST(P2pKey, StablePerIdentityAndApartFromItsOwnKey) {
  auto a = crypto::identity_generate(), b = crypto::identity_generate();
  auto ka = p2p_secret_key(crypto::identity_export(a));
  EXPECT_EQ(ka, p2p_secret_key(crypto::identity_export(a)));
  EXPECT_FALSE(ka == p2p_secret_key(crypto::identity_export(b)));
  // HMAC-SHA256 keyed by the 64 exported bytes over the 19-byte label.
  auto want = crypto::hmac_sha256(crypto::identity_export(a).span(),
                                  {crypto::as_bytes("quorlet/quic-key/v1")});
  EXPECT_TRUE(std::equal(want.begin(), want.end(), ka.data()));
}

TEST(P2pUsable, TunnelNames) {
  // "WG0" and "Tailscale0" show that case does not matter, "meta" and "wintun" that no number has
  // to follow.
  for (const char* n : {"utun3", "WG0", "tun0", "tap1", "ppp0", "ipsec0", "gif0", "stf0", "zt7",
                        "Tailscale0", "wintun", "clash0", "meta", "mihomo1"})
    EXPECT_TRUE(tunnel_iface_name(n)) << n;
  for (const char* n : {"eth0", "wlan0", "en0", "enp3s0", "lo"})
    EXPECT_FALSE(tunnel_iface_name(n)) << n;
}

TEST(P2pUsable, Cases) {
  // An empty want means that no address is usable, and an endpoint is then left on the default
  // binding.
  struct Case {
    const char* what;
    IfaceSnapshot snap;
    std::vector<LocalBindAddr> want;
  };
  const std::vector<Case> cases{
      {"v4 first, then the temporary v6",
       {{{"eth0", {v4("192.168.1.20", 24), v6("2001:db8::6", 64), v6("2001:db8::5", 64, true)}}},
        "eth0"},
       {bind_of("192.168.1.20", 24), bind_of("2001:db8::5", 64)}},
      {"no default route", {{{"eth0", {v4("192.168.1.20", 24)}}}, std::nullopt}, {}},
      {"default interface not listed", {{{"eth0", {v4("192.168.1.20", 24)}}}, "eth9"}, {}},
      {"tunnel by name", {{{"WG0", {v4("192.168.1.20", 24)}}}, "WG0"}, {}},
      {"utun", {{{"utun3", {v4("192.168.1.20", 24)}}}, "utun3"}, {}},
      {"carrier-grade address",
       {{{"eth0", {v4("192.168.1.20", 24), v4("100.64.1.5", 10)}}}, "eth0"},
       {}},
      {"benchmark network", {{{"eth0", {v4("198.19.0.1", 15)}}}, "eth0"}, {}},
      {"skips loopback, link-local, unspecified",
       {{{"eth0",
          {v4("0.0.0.0", 0), v4("127.0.0.1", 8), v4("169.254.3.3", 16), v4("10.0.0.7", 8)}}},
        "eth0"},
       {bind_of("10.0.0.7", 8)}},
      {"v6 outside 2000::/3 and flagged ones skipped",
       {{{"eth0",
          {v6("fe80::1", 64), v6("fd00::1", 64),
           [] {
             // This address and the next are temporary and would be preferred to ::6 but for their
             // flag. That ::6 is chosen shows that the flags are checked before the preference.
             auto a = v6("2001:db8::9", 64, true);
             a.deprecated = true;
             return a;
           }(),
           [] {
             auto a = v6("2001:db8::8", 64, true);
             a.tentative = true;
             return a;
           }(),
           [] {
             auto a = v6("2001:db8::7", 64);
             a.duplicated = true;
             return a;
           }(),
           v6("2001:db8::6", 64)}}},
        "eth0"},
       {bind_of("2001:db8::6", 64)}},
  };
  // The vectors are compared in order, so IPv4 before IPv6 is part of what is checked.
  for (const auto& c : cases) EXPECT_EQ(usable_addrs_of(c.snap), c.want) << c.what;
}

TEST_F(P2pStateTest, AddressWatchStartsEmpty) {
  auto st = make(false);
  EXPECT_EQ(st->address_watch().get(), P2pAddrInfo{});
}

TEST_F(P2pStateTest, SameListTwiceBindsOnce) {
  auto st = make(false);
  std::vector<RelayEntry> relays{{"https://relay.example", kDigest, "", 7842}};
  run(p2p_endpoint_ensure(st, relays));
  run(p2p_endpoint_ensure(st, relays));
  EXPECT_EQ(layer->binds(), 1u);
  const auto& cfg = layer->configs[0];
  EXPECT_EQ(cfg.alpns, std::vector<std::string>{"quorlet/1"});
  ASSERT_EQ(cfg.relays.size(), 1u);
  EXPECT_EQ(cfg.relays[0].discovery_port, 7842);
  // An empty ticket in the entry has to arrive as no ticket, not as an empty string.
  EXPECT_FALSE(cfg.relays[0].ticket);
  ASSERT_EQ(cfg.pins.size(), 1u);
  EXPECT_EQ(cfg.pins[0], std::vector<std::uint8_t>(32, 0xaa));
  EXPECT_TRUE(cfg.bind.empty());  // no watch flag: the default binding
}

TEST_F(P2pStateTest, TicketOnlyChangeUpdatesInPlace) {
  auto st = make(false);
  run(p2p_endpoint_ensure(st, {{"https://relay.example", kDigest, "t1", 0}}));
  auto first = run(p2p_endpoint_handle(st));
  run(p2p_endpoint_ensure(st, {{"https://relay.example", kDigest, "t2", 0}}));
  EXPECT_EQ(layer->binds(), 1u);
  auto same = run(p2p_endpoint_handle(st));
  // The same pointer means the endpoint was kept, not replaced by an equal one.
  EXPECT_EQ(first, same);
  EXPECT_EQ(first->local_endpoints(), same->local_endpoints());
  // Only "t2" comes in through an insert; "t1" was already in the config of the bind.
  ASSERT_EQ(layer->endpoints[0]->inserted.size(), 1u);
  EXPECT_EQ(layer->endpoints[0]->inserted[0].ticket, std::optional<std::string>("t2"));
  // A port change rebuilds, with the same id.
  run(p2p_endpoint_ensure(st, {{"https://relay.example", kDigest, "t2", 9}}));
  EXPECT_EQ(layer->binds(), 2u);
  EXPECT_TRUE(layer->endpoints[0]->closed);
  // The id follows from the identity's key, so peers that know this device can still name it after
  // a rebuild.
  EXPECT_EQ(layer->endpoints[0]->ep_id, layer->endpoints[1]->ep_id);
}

TEST_F(P2pStateTest, UnparsableUrlsAndBadDigestsStillBind) {
  auto st = make(false);
  // The first entry has no usable url. The next two share one url, and the earlier of them has a
  // digest one digit short, so one relay and one pin remain.
  run(p2p_endpoint_ensure(st, {{"not a url", "xyz", "", 0},
                               {"https://a.example", std::string(63, 'b'), "", 0},
                               {"https://a.example", kDigest, "later", 0}}));
  ASSERT_EQ(layer->binds(), 1u);
  const auto& cfg = layer->configs[0];
  ASSERT_EQ(cfg.relays.size(), 1u);  // the later entry replaced the earlier
  EXPECT_EQ(cfg.relays[0].ticket, std::optional<std::string>("later"));
  EXPECT_EQ(cfg.pins.size(), 1u);
  // A second state on the same layer, so its bind is the second one and its config has index 1.
  // Its only url does not parse, and it must still bind, without relays.
  auto st2 = make(false);
  run(p2p_endpoint_ensure(st2, {{"::", "", "", 0}}));
  EXPECT_EQ(layer->binds(), 2u);
  EXPECT_TRUE(layer->configs[1].relays.empty());
}

TEST_F(P2pStateTest, ProxyOfTheFirstEntryThatGetsOne) {
  // make() always passes an empty proxy environment, so this state is built by hand. It still goes
  // into states so that TearDown closes it.
  P2pOptions o;
  o.layer = layer;
  o.clock = &clock;
  tamba::core::proxy::ProxyEnv env;
  env.https = "http://user:pw@proxy.local:3128";
  env.no_proxy = "direct.example";
  o.proxy_env = env;
  auto st = states.emplace_back(P2pState::create(identity, false, std::nullopt, std::move(o)));
  // The config has room for one proxy. no_proxy exempts direct.example, so the proxy found for the
  // second entry is the one used.
  run(p2p_endpoint_ensure(
      st, {{"https://direct.example", kDigest, "", 0}, {"https://relay.example", kDigest, "", 0}}));
  ASSERT_EQ(layer->binds(), 1u);
  EXPECT_EQ(layer->configs[0].relay_proxy,
            std::optional<std::string>("http://user:pw@proxy.local:3128"));
}

TEST_F(P2pStateTest, FailedBuildLeavesNoEndpointAndNextEnsureRetries) {
  auto st = make(false);
  layer->fail = true;
  run(p2p_endpoint_ensure(st, {}));
  EXPECT_EQ(run(p2p_endpoint_handle(st)), nullptr);
  layer->fail = false;
  // The list is the same as in the failed attempt. The shortcut for an unchanged list must not
  // apply while there is no endpoint.
  run(p2p_endpoint_ensure(st, {}));
  EXPECT_NE(run(p2p_endpoint_handle(st)), nullptr);
}

TEST_F(P2pStateTest, PublisherDedupesAndFollowsTheHomeRelay) {
  auto st = make(false);
  run(p2p_endpoint_ensure(st, {}));
  auto watch = st->address_watch();
  auto ep = layer->endpoints[0];
  const auto id = endpoint_id_text(ep->ep_id);
  // Waits for the next change and returns the value. The timeout's result is dropped: after ten
  // seconds without a change the old value comes back and fails the comparison. The receiver is
  // passed by reference, which holds because run() blocks until the coroutine is done.
  auto next = [&] {
    return run([](rt::WatchReceiver<P2pAddrInfo>& w) -> rt::Task<P2pAddrInfo> {
      (void)co_await rt::timeout(10s, w.changed());
      co_return w.get();
    }(watch));
  };
  // The id may be published before or after the watch was taken. Only if it is still absent is
  // there a change to wait for.
  if (watch.get().id.empty()) {
    EXPECT_EQ(next(), (P2pAddrInfo{id, ""}));
  }
  ep->own.send({OwnAddr{std::nullopt, "https://home.example"},
                OwnAddr{std::nullopt, "https://other.example"}});
  EXPECT_EQ(next(), (P2pAddrInfo{id, "https://home.example"}));
  // The same set again publishes nothing; the next real change does.
  ep->own.send({OwnAddr{std::nullopt, "https://home.example"},
                OwnAddr{std::nullopt, "https://other.example"}});
  ep->own.send({OwnAddr{std::nullopt, "https://other.example"}});
  // Had the repeated set been published, this could return the old home relay, or leave a change
  // pending for the check below.
  EXPECT_EQ(next(), (P2pAddrInfo{id, "https://other.example"}));
  EXPECT_FALSE(watch.ready());
}

TEST_F(P2pStateTest, NetworkChangeProbesWithoutRebuild) {
  auto st = make(false);
  run(p2p_network_changed(st));  // nothing bound: ignored
  run(p2p_endpoint_ensure(st, {}));
  run(p2p_network_changed(st));
  // One change, not two: the call made before the bind is not saved up for the later endpoint.
  EXPECT_EQ(layer->endpoints[0]->changes, 1);
  EXPECT_EQ(layer->binds(), 1u);
}

TEST_F(P2pStateTest, WatchRebindsOnlyOnChangedAddresses) {
  // The snapshot must be in place before the first ensure, because that bind already uses it.
  set_ifaces({{{"wlan0", {v4("192.168.1.20", 24)}}}, "wlan0"});
  auto st = make(true);
  run(p2p_endpoint_ensure(st, {}));
  ASSERT_EQ(layer->binds(), 1u);
  EXPECT_EQ(layer->configs[0].bind, std::vector<LocalBindAddr>{bind_of("192.168.1.20", 24)});
  // An advance made before the watch has registered its sleep would not count towards that sleep,
  // so each advance is preceded by this wait of up to 2000 rounds.
  auto settle = [&] {
    // Let the watch reach its next sleep.
    for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  settle();
  clock.advance(10s);
  settle();
  EXPECT_EQ(layer->binds(), 1u);  // unchanged: no rebuild
  set_ifaces({{{"wlan0", {v4("192.168.7.3", 24)}}}, "wlan0"});
  // Nine of the ten seconds must not wake the watch, even though the address has already changed.
  // The single second further down completes the period.
  clock.advance(9s);
  settle();
  EXPECT_EQ(layer->binds(), 1u);
  clock.advance(1s);
  // The rebuild runs on the runtime's threads, so the bind count is polled instead of read
  // straight after the advance.
  for (int i = 0; i < 2000 && layer->binds() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(layer->binds(), 2u);
  EXPECT_EQ(layer->configs[1].bind, std::vector<LocalBindAddr>{bind_of("192.168.7.3", 24)});
  EXPECT_EQ(layer->endpoints[0]->ep_id, layer->endpoints[1]->ep_id);
  // A tunnel as the default route: the default binding.
  set_ifaces({{{"utun3", {v4("10.9.0.2", 24)}}}, "utun3"});
  settle();
  clock.advance(10s);
  for (int i = 0; i < 2000 && layer->binds() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(layer->binds(), 3u);
  EXPECT_TRUE(layer->configs[2].bind.empty());
}

TEST_F(P2pStateTest, NoWatchWithoutTheFlag) {
  // A usable address is present, so only the absent flag can account for the empty bind list.
  set_ifaces({{{"wlan0", {v4("192.168.1.20", 24)}}}, "wlan0"});
  auto st = make(false);
  run(p2p_endpoint_ensure(st, {}));
  // Gives a watch, had one been started, time to reach its sleep and be counted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(layer->configs[0].bind.empty());
}

}  // namespace
