// A socket address written as text: an IP address and a port, no names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tamba::core::addrs {

struct IpPort {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

// What a caller takes beyond the plain form.
struct SocketAddrRules {
  bool port_zero = false;  // port 0 parses instead of failing
  bool zone = false;       // a zone ("%eth0") may follow an IPv6 address
};

// "1.2.3.4:80" or "[2001:db8::1]:80": an IPv4 address with exactly one colon
// after it, or an IPv6 address in brackets; the port is 1 to 5 decimal
// digits up to 65535. A bare IPv6 address is refused: "fe80::1:9000" reads
// two ways.
std::optional<IpPort> socket_addr_parse(std::string_view text, SocketAddrRules rules = {});

}  // namespace tamba::core::addrs
