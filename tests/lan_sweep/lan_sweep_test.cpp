#include "tamba-core/net/lan_sweep/lan_sweep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/standin.hpp"
#include "tamba-core/runtime/rt/clock.hpp"

namespace {
using namespace tamba::core::lan_sweep;
namespace asio = boost::asio;
namespace ip = asio::ip;

ip::address_v4 v4(const char* s) { return ip::make_address_v4(s); }

IfAddr iface(const char* name, const char* addr, const char* mask, bool up = true,
             bool loopback = false) {
  return IfAddr{name, ip::make_address(addr), ip::make_address(mask), up, loopback};
}

InterfaceSource fixed(std::vector<IfAddr> list) {
  return [list] { return std::optional<std::vector<IfAddr>>(list); };
}

TEST(LanSubnets, KeepsOnlySmallPrivateNetworksOfUsableInterfaces) {
  auto subnets = lan_local_subnets(fixed({
      iface("eth0", "192.168.1.20", "255.255.255.0"),
      iface("eth0", "192.168.1.20", "255.255.255.0"),  // listed twice
      iface("wlan0", "10.0.5.9", "255.255.255.252"),   // /30
      iface("eth1", "172.16.3.4", "255.255.254.0"),    // /23
      iface("eth2", "172.16.3.4", "255.255.255.254"),  // /31
      iface("eth3", "100.64.1.2", "255.255.255.0"),    // shared address space
      iface("eth4", "8.8.4.4", "255.255.255.0"),       // public
      iface("tun0", "10.8.0.2", "255.255.255.0"),
      iface("utun3", "10.9.0.2", "255.255.255.0"),
      iface("wwan0", "10.10.0.2", "255.255.255.0"),
      iface("llw0", "10.11.0.2", "255.255.255.0"),
      iface("dummy0", "10.12.0.2", "255.255.255.0"),
      iface("lo", "127.0.0.1", "255.0.0.0", true, true),
      iface("eth5", "10.13.0.2", "255.255.255.0", false),       // down
      iface("eth6", "10.14.0.2", "255.255.255.0", true, true),  // loopback flag
      iface("eth7", "fd00::2", "ffff:ffff:ffff:ffff::"),
      IfAddr{"eth8", std::nullopt, std::nullopt, true, false},
      iface("", "10.15.0.2", "255.255.255.0"),
  }));
  EXPECT_EQ(subnets, (std::vector<Subnet>{{v4("192.168.1.20"), 24}, {v4("10.0.5.9"), 30}}));
  EXPECT_TRUE(lan_local_subnets([] { return std::optional<std::vector<IfAddr>>(); }).empty());
}

TEST(LanSubnets, ExcludedNamePrefixes) {
  for (const char* n : {"lo", "rmnet0", "ccmni1", "pdp_ip0", "wwan0", "v4-rmnet", "clat4", "tun0",
                        "utun2", "ipsec0", "ppp0", "awdl0", "llw0", "dummy0"})
    EXPECT_TRUE(lan_iface_excluded(n)) << n;
  for (const char* n : {"eth0", "wlan0", "en0", "bridge0", "veth1"})
    EXPECT_FALSE(lan_iface_excluded(n)) << n;
}

TEST(LanPlan, HostsOfEverySubnetInOrder) {
  auto plan = lan_sweep_plan({{v4("10.0.5.9"), 30}, {v4("192.168.7.1"), 24}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->port, 47821);
  ASSERT_EQ(plan->targets.size(), 1u + 253u);
  EXPECT_EQ(plan->targets[0], v4("10.0.5.10"));
  EXPECT_EQ(plan->targets[1], v4("192.168.7.2"));
  EXPECT_EQ(plan->targets.back(), v4("192.168.7.254"));
  EXPECT_FALSE(lan_sweep_plan({}));
}

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

TEST(LanRun, FindsListenersSortedWithAtMost48Open) {
  // Three listeners on loopback addresses among 100 targets.
  asio::io_context io;
  std::vector<ip::tcp::acceptor> listeners;
  ip::tcp::acceptor first(io, ip::tcp::endpoint(v4("127.0.0.77"), 0));
  std::uint16_t port = first.local_endpoint().port();
  listeners.push_back(std::move(first));
  for (const char* a : {"127.0.0.9", "127.0.0.40"})
    listeners.emplace_back(io, ip::tcp::endpoint(v4(a), port));
  SweepPlan plan;
  plan.port = port;
  for (int i = 100; i >= 1; --i)
    plan.targets.push_back(v4(("127.0.0." + std::to_string(i)).c_str()));
  std::size_t max_open = 0;
  SweepOptions opts;
  opts.max_in_flight = &max_open;
  auto found = run(lan_sweep_run(plan, opts));
  EXPECT_EQ(found,
            (std::vector<ip::address_v4>{v4("127.0.0.9"), v4("127.0.0.40"), v4("127.0.0.77")}));
  EXPECT_GE(max_open, 1u);
  EXPECT_LE(max_open, 48u);
}

TEST(LanRun, EmptyPlanAnswersNothing) { EXPECT_TRUE(run(lan_sweep_run(SweepPlan{})).empty()); }

// A sweep that ends early takes its probes with it. Connects to a listener
// whose queue is full stay unanswered; once the sweep is aborted none of
// them may keep running until its minute-long limit.
TEST(LanRun, AbortedSweepLeavesNoProbeRunning) {
  asio::io_context io;
  ip::tcp::acceptor full(io);
  const ip::tcp::endpoint at(v4("127.0.0.1"), 0);
  full.open(at.protocol());
  full.bind(at);
  full.listen(0);  // one connection queued, the later ones left waiting
  SweepPlan plan;
  plan.port = full.local_endpoint().port();
  plan.targets.assign(16, v4("127.0.0.1"));
  SweepOptions opts;
  opts.max_probes = 4;
  opts.probe_timeout = std::chrono::minutes(1);
  bool still_running = false, aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sweep =
            tamba::core::rt::spawn(co_await asio::this_coro::executor, lan_sweep_run(plan, opts));
        co_await tamba::core::rt::system_clock().sleep_for(std::chrono::milliseconds(300));
        still_running = !sweep.ready();
        sweep.abort();
        try {
          co_await sweep.join();
        } catch (...) {
          aborted = tamba::core::rt::detail::is_abort(std::current_exception());
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));  // far below the probes' limit
  EXPECT_TRUE(io.stopped()) << "work left behind by the aborted sweep";
  EXPECT_TRUE(still_running);
  EXPECT_TRUE(aborted);
}

// The sweep for real: inside a network namespace of the test's own, with a
// veth pair to a second namespace whose addresses listen on the LAN port.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class LanNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    std::string id = std::to_string(getpid());
    a_ = "tsa" + id;
    b_ = "tsb" + id;
    std::string va = "va" + id, vb = "vb" + id;
    if (sh("ip netns add " + a_) != 0) GTEST_SKIP() << "cannot make a network namespace here";
    made_ = true;
    // The pair is made inside the test's namespaces, never in the machine's own.
    bool ok = sh("ip netns add " + b_) == 0 &&
              sh("ip -n " + a_ + " link add " + va + " type veth peer name " + vb + " netns " +
                 b_) == 0 &&
              sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev " + va) == 0 &&
              sh("ip -n " + b_ + " addr add 10.77.0.5/24 dev " + vb) == 0 &&
              sh("ip -n " + b_ + " addr add 10.77.0.9/24 dev " + vb) == 0 &&
              sh("ip -n " + b_ + " addr add 10.77.0.200/24 dev " + vb) == 0 &&
              sh("ip -n " + a_ + " link set " + va + " up") == 0 &&
              sh("ip -n " + b_ + " link set " + vb + " up") == 0 &&
              sh("ip -n " + a_ + " link set lo up") == 0;
    if (!ok) GTEST_SKIP() << "cannot set up the veth pair";
  }
  void TearDown() override {
    if (made_) {
      sh("ip netns del " + a_);
      sh("ip netns del " + b_);
    }
  }
  std::string a_, b_;
  bool made_ = false;
};

TEST_F(LanNamespace, SweepFindsExactlyTheListeningHosts) {
  tamba::testing::StandIn listeners(
      {"/usr/sbin/ip", "netns", "exec", b_, TAMBA_PYTHON,
       std::string(TAMBA_SOURCE_DIR) + "/tests/lan_sweep/listeners.py", "10.77.0.5", "10.77.0.9",
       "10.77.0.200"});
  std::string out = ::testing::TempDir() + "/sweep-" + a_ + ".txt";
  struct Removed {
    std::string path;
    ~Removed() { std::remove(path.c_str()); }
  } removed{out};
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  std::string cmd = "TAMBA_LAN_SWEEP_OUT=" + out + " ip netns exec " + a_ + " " + self +
                    " --gtest_filter=LanNamespaceChild.Sweep";
  ASSERT_EQ(sh(cmd), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::string found, open_text;
  text >> found >> open_text;
  EXPECT_EQ(found, "10.77.0.5,10.77.0.9,10.77.0.200");
  // Counted from outside the sweep: the most sockets the process held at once.
  int open = std::atoi(open_text.c_str());
  EXPECT_GT(open, 1) << "the probes ran one after another";
  EXPECT_LE(open, 48);
}

// Sockets this process holds right now.
int open_sockets() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Runs only inside the namespace the test above made.
TEST(LanNamespaceChild, Sweep) {
  const char* out = std::getenv("TAMBA_LAN_SWEEP_OUT");
  if (!out) GTEST_SKIP() << "runs inside a test namespace only";
  auto plan = lan_sweep_plan(lan_local_subnets());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->targets.size(), 253u);
  asio::io_context io;
  bool done = false;
  int most = 0;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<ip::address_v4>> {
        auto r = co_await lan_sweep_run(*plan);
        done = true;
        co_return r;
      },
      asio::use_future);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!done) {
          most = std::max(most, open_sockets());
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  io.run();
  auto found = fut.get();
  std::ofstream f(out);
  for (std::size_t i = 0; i < found.size(); ++i) f << (i ? "," : "") << found[i].to_string();
  f << " " << most << "\n";
}

TEST(LanSweep, Ipv4NetHosts) {
  const auto own = v4("192.168.1.20");
  const auto hosts = ipv4_net_hosts(own, 24);
  ASSERT_EQ(hosts.size(), 253u);
  EXPECT_EQ(hosts.front(), v4("192.168.1.1"));
  EXPECT_EQ(hosts.back(), v4("192.168.1.254"));
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
  EXPECT_EQ(std::find(hosts.begin(), hosts.end(), own), hosts.end());

  struct Case {
    const char* addr;
    unsigned prefix;
    std::vector<const char*> want;
  } cases[] = {
      {"10.0.0.1", 30, {"10.0.0.2"}},
      {"10.0.0.6", 29, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
      {"10.0.0.1", 31, {}},
      {"10.0.0.1", 32, {}},
      {"10.0.0.1", 0, {}},
      {"10.0.0.1", 40, {}},
  };
  for (const auto& c : cases) {
    std::vector<ip::address_v4> want;
    for (const char* w : c.want) want.push_back(v4(w));
    EXPECT_EQ(ipv4_net_hosts(v4(c.addr), c.prefix), want) << c.addr << "/" << c.prefix;
  }
}

}  // namespace
