// The QUIC layer on a private network of the test's own: a network
// namespace holding a veth pair (10.78.0.1 and 10.78.0.2) and the stand-in
// relay on its loopback. Each case re-runs this binary inside the namespace;
// the cases that run there are disabled in a plain run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "endpoints.hpp"
#include "support/standin.hpp"
#include "tamba-core/net/p2p/connect.hpp"
#include "tamba-core/net/p2p/state.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::p2p;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace ip = boost::asio::ip;
using tamba::testing::StandIn;
using Steady = std::chrono::steady_clock;
using test::bytes;
using test::route_becomes;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// ---- outside: make the namespace, run one inside case in it ----

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns_ = "tq" + std::to_string(getpid());
    if (sh("ip netns add " + ns_) != 0) GTEST_SKIP() << "cannot make a network namespace here";
    made_ = true;
    const std::string in = "ip -n " + ns_ + " ";
    // Both ends stay in the namespace; a route without a gateway keeps the
    // default route when the addresses change.
    const bool ok =
        sh(in + "link set lo up") == 0 && sh(in + "link add qa type veth peer name qb") == 0 &&
        sh(in + "addr add 10.78.0.1/24 dev qa") == 0 &&
        sh(in + "addr add 10.78.0.2/24 dev qb") == 0 && sh(in + "link set qa up") == 0 &&
        sh(in + "link set qb up") == 0 && sh(in + "route add default dev qa") == 0;
    if (!ok) GTEST_SKIP() << "cannot set up the veth pair";
  }
  void TearDown() override {
    if (made_) sh("ip netns del " + ns_);
  }
  // Runs the inside case; true when it passed.
  bool inside(const std::string& name) {
    const std::string cmd =
        "TAMBA_NETNS=" + ns_ + " ip netns exec " + ns_ + " /proc/" + std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=Inside.DISABLED_" + name;
    return std::system(cmd.c_str()) == 0;
  }
  bool nft() { return sh("command -v nft") == 0; }
  std::string ns_;
  bool made_ = false;
};

TEST_F(Netns, MovesFromTheRelayToTheLanPath) { EXPECT_TRUE(inside("MovesToLan")); }

TEST_F(Netns, StaysOnTheRelayWhileDirectUdpIsDroppedAndProbesAgainOnANetworkChange) {
  if (!nft()) GTEST_SKIP() << "nft is not installed";
  EXPECT_TRUE(inside("DirectDropped"));
}

TEST_F(Netns, NewAddressOnTheDefaultRouteRebindsWithTheSameId) {
  EXPECT_TRUE(inside("AddressChange"));
}

// ---- inside the namespace ----

struct Inside : test::EndpointTest {
  std::optional<StandIn> relay;
  std::string url;
  std::optional<std::uint16_t> discovery;
  std::vector<std::uint8_t> pin;

  void SetUp() override {
    ASSERT_TRUE(std::getenv("TAMBA_NETNS")) << "run through the Netns cases";
    relay.emplace(StandIn::python("standins/relay.py"));
    pin = *relay_digest_bytes(relay->preamble().at(0).substr(4));
    discovery = static_cast<std::uint16_t>(std::stoi(relay->preamble().at(1).substr(10)));
    url = "https://127.0.0.1:" + std::to_string(relay->port()) + "/";
  }
  static void nft(const std::string& args) { ASSERT_EQ(sh("nft " + args), 0) << args; }
  EndpointConfig config(const char* addr, LayerHooks hooks = {}) {
    auto cfg = loopback_config();
    cfg.bind = {LocalBindAddr{ip::udp::endpoint(ip::make_address(addr), 0), 24}};
    cfg.relays = {RelayConfig{url, discovery, std::nullopt}};
    cfg.pins = {pin};
    cfg.hooks = hooks;
    return cfg;
  }
  // Both endpoints in, then a link from the client by id and relay alone.
  std::pair<AcceptedLink, AcceptedLink> link(std::shared_ptr<Endpoint> server,
                                             std::shared_ptr<Endpoint> client) {
    for (int i = 0; i < 5000 && !home(server); ++i) std::this_thread::sleep_for(1ms);
    auto accepted = rt::spawn(runtime.executor(), test::accept_one(server));
    auto out = run(p2p_connect(client, PeerAddr{server->id(), url, {}}));
    EXPECT_TRUE(out.ok()) << (out ? "" : out.error().message());
    if (!out) return {};
    EXPECT_EQ(p2p_route_kind(out->paths.get()), "relay");
    write(*out, "hello");  // the peer sees the stream with its first bytes
    auto in = run(accepted.join());
    EXPECT_TRUE(in);
    if (!in) return {};
    EXPECT_EQ(read(*in), bytes("hello"));
    return {std::move(*out), std::move(*in)};
  }
  static bool home(const std::shared_ptr<Endpoint>& ep) {
    for (const auto& a : ep->addrs().get())
      if (!a.ip) return true;
    return false;
  }
  void write(AcceptedLink& l, const std::vector<std::uint8_t>& b) {
    ASSERT_TRUE(run(l.transport->write_frame(b)).ok());
  }
  void write(AcceptedLink& l, std::string_view s) { write(l, bytes(s)); }
  std::vector<std::uint8_t> read(AcceptedLink& l) {
    auto f = run(rt::timeout(10s, l.transport->read_frame()));
    if (!f || !*f || !**f) return {};
    return ***f;
  }
};

TEST_F(Inside, DISABLED_MovesToLan) {
  LayerHooks delayed;
  delayed.direct_delay = 3s;
  auto server = bind(config("10.78.0.2")), client = bind(config("10.78.0.1", delayed));
  const auto dialed = Steady::now();
  auto [out, in] = link(server, client);
  ASSERT_TRUE(out.transport);
  auto moved = route_becomes(out.paths, "lan", 8s);
  ASSERT_TRUE(moved) << p2p_route_kind(out.paths.get());
  const auto after = Steady::now() - dialed;
  EXPECT_GE(after, 3s);
  EXPECT_LT(after, 5s);
  EXPECT_EQ(out.paths.get().back().ip->address(), ip::make_address("10.78.0.2"));
  write(out, "on the lan");
  EXPECT_EQ(read(in), bytes("on the lan"));
  write(in, "and back");
  EXPECT_EQ(read(out), bytes("and back"));
  EXPECT_TRUE(route_becomes(in.paths, "lan", 2s));  // the server follows
}

TEST_F(Inside, DISABLED_DirectDropped) {
  nft("add table inet t");
  nft("add chain inet t out '{ type filter hook output priority 0; }'");
  nft("add rule inet t out ip saddr 10.78.0.0/24 ip daddr 10.78.0.0/24 udp dport 1-65535 counter "
      "drop");
  auto server = bind(config("10.78.0.2")), client = bind(config("10.78.0.1"));
  auto [out, in] = link(server, client);
  ASSERT_TRUE(out.transport);
  // Candidates went both ways, so a move was tried; it cannot succeed.
  int cands = 0;
  for (std::string l; cands < 2 && !(l = relay->read_line()).empty();)
    if (l.rfind("CAND ", 0) == 0) ++cands;
  EXPECT_EQ(cands, 2);
  // Bytes sent while the probe is out and after it failed all arrive.
  std::vector<std::uint8_t> big(60000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) write(out, big);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(read(in), big) << round << " " << i;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(route_becomes(out.paths, "lan", 500ms));
  EXPECT_EQ(p2p_route_kind(out.paths.get()), "relay");
  write(in, "still here");
  EXPECT_EQ(read(out), bytes("still here"));
  // The probes did go out, and were dropped.
  std::unique_ptr<FILE, int (*)(FILE*)> list(popen("nft list chain inet t out", "r"), pclose);
  std::string text(4096, '\0');
  text.resize(fread(text.data(), 1, text.size(), list.get()));
  const auto at = text.find("packets ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GT(std::atoi(text.c_str() + at + 8), 0) << text;
  // The way opens and the platform says the network changed: it probes again.
  nft("delete table inet t");
  EXPECT_FALSE(route_becomes(out.paths, "lan", 300ms));
  client->network_changed();
  EXPECT_TRUE(route_becomes(out.paths, "lan", 3s));
  write(out, "on the lan");
  EXPECT_EQ(read(in), bytes("on the lan"));
}

TEST_F(Inside, DISABLED_AddressChange) {
  rt::ManualClock clock;
  P2pOptions o;
  o.clock = &clock;
  o.proxy_env = proxy::ProxyEnv{};
  auto st = P2pState::create(tamba::crypto::identity_generate(), true, std::nullopt, o);
  run(p2p_endpoint_ensure(st, {{url, relay->preamble().at(0).substr(4), "", *discovery}}));
  auto first = run(p2p_endpoint_handle(st));
  ASSERT_TRUE(first);
  // The machine's own interface list: the default route goes through qa.
  EXPECT_EQ(first->local_endpoints().front().address(), ip::make_address("10.78.0.1"));
  const auto id = first->id();
  auto settle = [&] {
    for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  settle();
  clock.advance(10s);
  settle();
  EXPECT_EQ(run(p2p_endpoint_handle(st)), first);  // unchanged: no rebuild
  // A new network first: the last address going would take the route along.
  ASSERT_EQ(sh("ip addr add 10.79.0.7/24 dev qa"), 0);
  ASSERT_EQ(sh("ip addr del 10.78.0.1/24 dev qa"), 0);
  clock.advance(10s);
  std::shared_ptr<Endpoint> now;
  for (int i = 0; i < 3000; ++i) {
    now = run(p2p_endpoint_handle(st));
    if (now && now != first) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(now && now != first);
  EXPECT_EQ(now->local_endpoints().front().address(), ip::make_address("10.79.0.7"));
  EXPECT_EQ(now->id(), id);
  run(p2p_endpoint_close(st));
  for (int i = 0; i < 2000 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace
