// The values the endpoint's owner and its peers exchange: relay servers as
// the rendezvous service lists them, local bind addresses, and the
// endpoint's own address as peers need it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tamba::core::p2p {

inline constexpr std::string_view kAlpn = "quorlet/1";

struct RelayEntry {
  std::string url;
  std::string digest;           // 64 hex digits, either case: the certificate pin
  std::string ticket;           // may be empty
  std::uint16_t quic_port = 0;  // address discovery; 0 means none
  bool operator==(const RelayEntry&) const = default;
};

// A local address to bind (port 0) with its network prefix length.
struct LocalBindAddr {
  boost::asio::ip::udp::endpoint addr;
  std::uint8_t prefix = 0;
  bool operator==(const LocalBindAddr&) const = default;
};

struct P2pAddrInfo {
  std::string id;     // the endpoint id's text
  std::string relay;  // URL of the home relay; empty when none
  bool operator==(const P2pAddrInfo&) const = default;
};

// One relay server in the layer's relay map.
struct RelayConfig {
  std::string url;  // normalised text of the parsed URL
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::string> ticket;
  bool operator==(const RelayConfig&) const = default;
};

// The relay configuration of an entry, or nothing when its URL does not
// parse (or is not an http, https, ws or wss URL with a host).
std::optional<RelayConfig> relay_url_config(const RelayEntry& entry);

// The 32 bytes of a digest written as 64 hex digits, either case.
std::optional<std::vector<std::uint8_t>> relay_digest_bytes(std::string_view text);

}  // namespace tamba::core::p2p
