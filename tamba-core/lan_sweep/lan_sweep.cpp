#include "tamba-core/lan_sweep/lan_sweep.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-core/home/home.hpp"

namespace tamba::core::lan_sweep {
namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

constexpr std::string_view kExcluded[] = {"lo",    "rmnet", "ccmni", "pdp_ip", "wwan", "v4-",  "clat",
                                          "tun",   "utun",  "ipsec", "ppp",    "awdl", "llw",  "dummy"};

std::optional<ip::address> sockaddr_ip(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip::address(ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

bool is_private(const ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Leading one bits of a netmask.
unsigned prefix_of(const ip::address_v4& mask) {
  return static_cast<unsigned>(std::countl_one(mask.to_uint()));
}

}  // namespace

std::optional<std::vector<IfAddr>> system_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<IfAddr> out;
  for (auto* it = list; it; it = it->ifa_next) {
    IfAddr e;
    if (it->ifa_name) e.name = it->ifa_name;
    e.addr = sockaddr_ip(it->ifa_addr);
    e.netmask = sockaddr_ip(it->ifa_netmask);
    e.up = (it->ifa_flags & IFF_UP) != 0;
    e.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

bool lan_iface_excluded(std::string_view name) {
  return std::any_of(std::begin(kExcluded), std::end(kExcluded),
                     [&](std::string_view p) { return name.starts_with(p); });
}

std::vector<Subnet> lan_local_subnets(const InterfaceSource& source) {
  std::vector<Subnet> out;
  auto list = source();
  if (!list) return out;
  for (const auto& e : *list) {
    if (!e.addr || !e.netmask || e.name.empty() || !e.addr->is_v4() || !e.netmask->is_v4()) continue;
    if (!e.up || e.loopback || lan_iface_excluded(e.name)) continue;
    auto addr = e.addr->to_v4();
    unsigned prefix = prefix_of(e.netmask->to_v4());
    if (!is_private(addr) || prefix < 24 || prefix > 30) continue;
    Subnet s{addr, static_cast<std::uint8_t>(prefix)};
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::optional<SweepPlan> lan_sweep_plan(const std::vector<Subnet>& subnets) {
  SweepPlan plan;
  for (const auto& s : subnets) {
    auto hosts = ipv4_net_hosts(s.addr, s.prefix);
    plan.targets.insert(plan.targets.end(), hosts.begin(), hosts.end());
  }
  if (plan.targets.empty()) return std::nullopt;
  return plan;
}

namespace {

struct SweepState {
  SweepPlan plan;
  SweepOptions options;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::vector<ip::address_v4> found;
};

// A completed connection counts; it is closed again at once.
asio::awaitable<bool> probe(ip::tcp::endpoint target, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex, limit);
  auto r = co_await (sock.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return false;
  auto [ec] = std::get<0>(r);
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return !ec;
}

// Each worker takes the next target in order, so no more than the number
// of workers are open at once.
asio::awaitable<void> worker(std::shared_ptr<SweepState> st) {
  while (st->next < st->plan.targets.size()) {
    auto addr = st->plan.targets[st->next++];
    st->max_in_flight = std::max(st->max_in_flight, ++st->in_flight);
    bool ok = co_await probe(ip::tcp::endpoint(addr, st->plan.port), st->options.probe_timeout);
    --st->in_flight;
    if (ok) st->found.push_back(addr);
  }
}

}  // namespace

asio::awaitable<std::vector<ip::address_v4>> lan_sweep_run(SweepPlan plan, SweepOptions options) {
  auto st = std::make_shared<SweepState>();
  st->plan = std::move(plan);
  st->options = options;
  // Every worker on one strand: the shared state needs no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::size_t workers = std::min(std::max<std::size_t>(options.max_probes, 1), st->plan.targets.size());
  using Op = decltype(asio::co_spawn(strand, worker(st), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < workers; ++i) ops.push_back(asio::co_spawn(strand, worker(st), asio::deferred));
  if (!ops.empty()) {
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  if (options.max_in_flight) *options.max_in_flight = st->max_in_flight;
  std::sort(st->found.begin(), st->found.end());
  co_return st->found;
}

}  // namespace tamba::core::lan_sweep
