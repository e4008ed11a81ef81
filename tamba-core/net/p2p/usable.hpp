// Which local addresses the endpoint binds when it watches the network:
// those of the default-route interface, unless that interface looks like a
// tunnel (by its name or by a carrier-grade / benchmark address).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tamba-core/net/p2p/types.hpp"

namespace tamba::core::p2p {

struct IfaceAddr {
  boost::asio::ip::address addr;
  std::uint8_t prefix = 0;
  // IPv6 only.
  bool deprecated = false, temporary = false, tentative = false, duplicated = false;
};

struct Iface {
  std::string name;
  std::vector<IfaceAddr> addrs;  // in the order the system reports them
};

struct IfaceSnapshot {
  std::vector<Iface> ifaces;
  std::optional<std::string> default_iface;  // carries the default route
};

// Reads the interface list; tests inject their own.
using IfaceSource = std::function<IfaceSnapshot()>;

// The machine's interfaces (getifaddrs, /proc/net/if_inet6 for the IPv6
// flags, /proc/net/route and /proc/net/ipv6_route for the default route).
IfaceSnapshot system_ifaces();

bool tunnel_iface_name(std::string_view name);

// At most one IPv4 then one IPv6 address, each with port 0.
std::vector<LocalBindAddr> usable_addrs_of(const IfaceSnapshot& snapshot);

}  // namespace tamba::core::p2p
