// Pairing addresses "quorlet://pair?..." as shown by a computer in a QR code
// or as text: its public keys, device id, one-time token and hints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tamba-base/error.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::core {
namespace secure {

inline constexpr std::string_view kPairPrefix = "quorlet://pair?";

// An IP address and port.
struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
};

struct PairingCode {
  std::string version;
  crypto::PeerKeys keys;
  std::string device_id;
  crypto::SecretBytes token;
  std::string name;
  std::vector<SocketAddr> addrs;
  std::string relay;         // "r"
  crypto::SecretBytes code;  // "c": digits only
  std::string access;        // "x"
  std::string extra;         // "m"
};

// Errors: "not a pairing code", "unsupported pairing code version",
// "missing key", "bad key material", "missing id",
// "pairing code is inconsistent", "missing token", or the decoding error of
// the first bad value ("bad base64", "bad escape", "bad utf-8").
tamba::Result<PairingCode> pairing_code_parse(std::string_view text);

// "+" is a space, "%" and two hexadecimal digits a byte; the result must be
// UTF-8.
tamba::Result<std::string> percent_decode(std::string_view text);

// Comma-separated socket addresses; pieces that are empty or not an address
// are skipped, the order is kept.
std::vector<SocketAddr> parse_addr_list(std::string_view text);

}  // namespace secure
}  // namespace tamba::core
