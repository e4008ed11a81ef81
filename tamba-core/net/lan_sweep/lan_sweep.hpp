// Looking for computers on the device's own small private IPv4 networks:
// a TCP probe of the computer's local port on every host address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tamba-core/runtime/rt/runtime.hpp"

namespace tamba::core::lan_sweep {

inline constexpr std::uint16_t kLanPort = 47821;
inline constexpr std::size_t kMaxProbes = 48;
inline constexpr std::chrono::milliseconds kProbeTimeout{600};

// One entry of the operating system's interface address list.
struct IfAddr {
  std::string name;
  std::optional<boost::asio::ip::address> addr;
  std::optional<boost::asio::ip::address> netmask;
  bool up = false;
  bool loopback = false;
};

// The interface list; nothing when it cannot be read. Tests pass their own.
using InterfaceSource = std::function<std::optional<std::vector<IfAddr>>()>;
std::optional<std::vector<IfAddr>> system_interfaces();

struct Subnet {
  boost::asio::ip::address_v4 addr;
  std::uint8_t prefix;
  bool operator==(const Subnet&) const = default;
};

bool lan_iface_excluded(std::string_view name);
std::vector<Subnet> lan_local_subnets(const InterfaceSource& source = system_interfaces);

struct SweepPlan {
  std::vector<boost::asio::ip::address_v4> targets;
  std::uint16_t port = kLanPort;
};

// The other host addresses of the address's network, in increasing order:
// no network, broadcast or own address. /0, /31 and /32 give none.
std::vector<boost::asio::ip::address_v4> ipv4_net_hosts(boost::asio::ip::address_v4 addr,
                                                        unsigned prefix);

std::optional<SweepPlan> lan_sweep_plan(const std::vector<Subnet>& subnets);

struct SweepOptions {
  std::size_t max_probes = kMaxProbes;
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
  // Most probes that were open at once, for whoever wants to know.
  std::size_t* max_in_flight = nullptr;
};

// Runs every probe of the plan, at most `max_probes` at a time and started in
// target order; the addresses that answered, sorted.
rt::Task<std::vector<boost::asio::ip::address_v4>> lan_sweep_run(SweepPlan plan,
                                                                 SweepOptions options = {});

}  // namespace tamba::core::lan_sweep
