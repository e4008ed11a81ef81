#include "tamba-core/net/lan_sweep/lan_sweep.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-core/runtime/rt/cloexec.hpp"
#include "tamba-core/runtime/rt/select.hpp"

namespace tamba::core::lan_sweep {
namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

constexpr std::string_view kExcluded[] = {"lo",  "rmnet", "ccmni", "pdp_ip", "wwan",
                                          "v4-", "clat",  "tun",   "utun",   "ipsec",
                                          "ppp", "awdl",  "llw",   "dummy"};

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

std::vector<ip::address_v4> ipv4_net_hosts(ip::address_v4 addr, unsigned prefix) {
  const std::uint32_t own = addr.to_uint();
  const unsigned bits = prefix > 32 ? 32 : prefix;
  const unsigned shift = (32u - bits) % 32u;
  const std::uint32_t mask = 0xFFFFFFFFu << shift;
  const std::uint32_t base = own & mask;
  const std::uint32_t hosts = ~mask;
  std::vector<ip::address_v4> out;
  if (hosts < 2) return out;
  out.reserve(hosts - 1);
  for (std::uint32_t i = 1; i < hosts; ++i) {
    const std::uint32_t candidate = base | i;
    if (candidate != own) out.emplace_back(candidate);
  }
  return out;
}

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
    if (!e.addr || !e.netmask || e.name.empty() || !e.addr->is_v4() || !e.netmask->is_v4())
      continue;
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

// Shared by the workers, which run as tasks of their own.
struct SweepState {
  SweepPlan plan;
  SweepOptions options;
  std::mutex mu;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::vector<ip::address_v4> found;

  // The next target in order, counted as in flight; nothing when all are taken.
  std::optional<ip::address_v4> take() {
    std::lock_guard held(mu);
    if (next >= plan.targets.size()) return std::nullopt;
    max_in_flight = std::max(max_in_flight, ++in_flight);
    return plan.targets[next++];
  }
  void done(ip::address_v4 addr, bool answered) {
    std::lock_guard held(mu);
    --in_flight;
    if (answered) found.push_back(addr);
  }
};

rt::Task<boost::system::error_code> connect(ip::tcp::socket& sock, ip::tcp::endpoint target) {
  boost::system::error_code opened;
  rt::open_cloexec(sock, target.protocol(), opened);
  auto [ec] = co_await sock.async_connect(target, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// A completed connection counts; it is closed again at once.
rt::Task<bool> probe(ip::tcp::endpoint target, std::chrono::milliseconds limit) {
  ip::tcp::socket sock(co_await asio::this_coro::executor);
  auto r = co_await rt::timeout(rt::system_clock(), limit, connect(sock, target));
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return r && !*r;
}

// Each worker takes the next target in order, so no more than the number
// of workers are open at once.
rt::Task<> worker(std::shared_ptr<SweepState> st) {
  while (auto addr = st->take()) {
    const bool ok =
        co_await probe(ip::tcp::endpoint(*addr, st->plan.port), st->options.probe_timeout);
    st->done(*addr, ok);
  }
}

// Aborts the workers when the sweep itself ends early (cancelled or
// aborted), so no probe outlives it.
struct Workers {
  std::vector<rt::JoinHandle<void>> handles;
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    for (auto& h : handles) h.abort();
  }
};

}  // namespace

rt::Task<std::vector<ip::address_v4>> lan_sweep_run(SweepPlan plan, SweepOptions options) {
  auto st = std::make_shared<SweepState>();
  st->plan = std::move(plan);
  st->options = options;
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t count =
      std::min(std::max<std::size_t>(options.max_probes, 1), st->plan.targets.size());
  Workers workers;
  for (std::size_t i = 0; i < count; ++i) workers.handles.push_back(rt::spawn(ex, worker(st)));
  for (auto& h : workers.handles) co_await h.join();
  if (options.max_in_flight) *options.max_in_flight = st->max_in_flight;
  std::sort(st->found.begin(), st->found.end());
  co_return st->found;
}

}  // namespace tamba::core::lan_sweep
