#include "tamba-core/net/p2p/usable.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "tamba-base/text.hpp"

namespace tamba::core::p2p {
namespace ip = boost::asio::ip;

namespace {

constexpr std::array<std::string_view, 14> kTunnelPrefixes{
    "utun", "tun", "tap",       "wg",     "ppp",   "ipsec", "gif",
    "stf",  "zt",  "tailscale", "wintun", "clash", "meta",  "mihomo"};

bool in_v4(const ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

int prefix_of_mask(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  auto count = [&](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  };
  if (mask->sa_family == AF_INET) {
    count(reinterpret_cast<const unsigned char*>(
              &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr),
          4);
  } else if (mask->sa_family == AF_INET6) {
    count(reinterpret_cast<const unsigned char*>(
              &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr),
          16);
  }
  return bits;
}

// Interface name -> IPv6 address -> kernel flags.
std::map<std::string, std::map<std::string, unsigned>> inet6_flags() {
  std::map<std::string, std::map<std::string, unsigned>> out;
  std::ifstream in("/proc/net/if_inet6");
  std::string hex, idx, plen, scope, flags, name;
  while (in >> hex >> idx >> plen >> scope >> flags >> name) {
    if (hex.size() != 32) continue;
    ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i)
      b[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    out[name][ip::address_v6(b).to_string()] =
        static_cast<unsigned>(std::stoul(flags, nullptr, 16));
  }
  return out;
}

std::optional<std::string> default_route_iface() {
  {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string name, dest, gw, flags, refcnt, use, metric, mask;
      if (row >> name >> dest >> gw >> flags >> refcnt >> use >> metric >> mask &&
          dest == "00000000" && mask == "00000000")
        return name;
    }
  }
  std::ifstream in("/proc/net/ipv6_route");
  std::string dest, dlen, src, slen, next, metric, refcnt, use, flags, name;
  while (in >> dest >> dlen >> src >> slen >> next >> metric >> refcnt >> use >> flags >> name) {
    if (dest == std::string(32, '0') && dlen == "00" && name != "lo") return name;
  }
  return std::nullopt;
}

}  // namespace

IfaceSnapshot system_ifaces() {
  IfaceSnapshot snap;
  snap.default_iface = default_route_iface();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return snap;
  const auto flags6 = inet6_flags();
  auto iface_of = [&](const std::string& name) -> Iface& {
    for (auto& i : snap.ifaces)
      if (i.name == name) return i;
    snap.ifaces.push_back(Iface{name, {}});
    return snap.ifaces.back();
  };
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || !p->ifa_name) continue;
    IfaceAddr a;
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      a.addr = ip::address_v4(ntohl(s->sin_addr.s_addr));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      ip::address_v6::bytes_type b{};
      std::copy_n(reinterpret_cast<const unsigned char*>(&s->sin6_addr), 16, b.begin());
      a.addr = ip::address_v6(b);
      if (auto f = flags6.find(p->ifa_name); f != flags6.end()) {
        if (auto g = f->second.find(a.addr.to_string()); g != f->second.end()) {
          a.temporary = g->second & 0x01;   // IFA_F_TEMPORARY
          a.duplicated = g->second & 0x08;  // IFA_F_DADFAILED
          a.deprecated = g->second & 0x20;  // IFA_F_DEPRECATED
          a.tentative = g->second & 0x40;   // IFA_F_TENTATIVE
        }
      }
    } else {
      continue;
    }
    a.prefix = static_cast<std::uint8_t>(prefix_of_mask(p->ifa_netmask));
    iface_of(p->ifa_name).addrs.push_back(a);
  }
  freeifaddrs(list);
  return snap;
}

bool tunnel_iface_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::any_of(kTunnelPrefixes.begin(), kTunnelPrefixes.end(),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

std::vector<LocalBindAddr> usable_addrs_of(const IfaceSnapshot& snapshot) {
  if (!snapshot.default_iface) return {};
  auto it = std::find_if(snapshot.ifaces.begin(), snapshot.ifaces.end(),
                         [&](const Iface& i) { return i.name == *snapshot.default_iface; });
  if (it == snapshot.ifaces.end() || tunnel_iface_name(it->name)) return {};
  std::optional<LocalBindAddr> v4, v6_temp, v6_other;
  for (const auto& a : it->addrs) {
    if (a.addr.is_v4()) {
      const auto x = a.addr.to_v4();
      if (x.is_unspecified() || in_v4(x, 0x7f000000, 8) || in_v4(x, 0xa9fe0000, 16)) continue;
      // Shared address space and benchmark networks: a tunnel in disguise.
      if (in_v4(x, 0x64400000, 10) || in_v4(x, 0xc6120000, 15)) return {};
      if (!v4) v4 = LocalBindAddr{ip::udp::endpoint(x, 0), a.prefix};
    } else {
      const auto x = a.addr.to_v6();
      if ((x.to_bytes()[0] & 0xe0) != 0x20) continue;  // 2000::/3 only
      if (a.deprecated || a.tentative || a.duplicated) continue;
      auto& slot = a.temporary ? v6_temp : v6_other;
      if (!slot) slot = LocalBindAddr{ip::udp::endpoint(ip::address_v6(x.to_bytes()), 0), a.prefix};
    }
  }
  std::vector<LocalBindAddr> out;
  if (v4) out.push_back(*v4);
  if (v6_temp)
    out.push_back(*v6_temp);
  else if (v6_other)
    out.push_back(*v6_other);
  return out;
}

}  // namespace tamba::core::p2p
