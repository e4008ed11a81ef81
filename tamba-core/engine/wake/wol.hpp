// Wake-on-LAN: magic packets for a sleeping computer, sent to the networks
// it reported about itself, and the test whether this device shares one of
// them. Plain functions; Send blocks, so it runs on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::wake {

using Mac = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, 102>;
using Interfaces = std::vector<proto::v1::WakeInterface>;

struct Destination {
  std::uint32_t ipv4 = 0;  // host order
  std::uint16_t port = 0;
  bool operator==(const Destination&) const = default;
};

// One datagram out; the error text on failure.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual Result<void> send(const Destination& to, std::span<const std::uint8_t> datagram) = 0;
};

bool wol_same_network(const Interfaces& target);
std::vector<Mac> wol_macs(const Interfaces& target);
std::vector<Destination> wol_destinations(const Interfaces& target);
MagicPacket wol_magic_packet(const Mac& mac);

// Every MAC's packet to every destination; the count of datagrams sent, or
// the last error when none went out.
Result<std::size_t> wol_send(const Interfaces& target, DatagramSender& sender);
// The same over one broadcast-enabled UDP socket.
Result<std::size_t> wol_send(const Interfaces& target);
// The blocking-pool task: sends and logs the outcome.
void wol_send_logged(Interfaces target);

}  // namespace tamba::core::wake
