// Datagrams in batches: outgoing packets of one size to one peer go as one
// message (UDP GSO); a full message leaves at once, so the peer works on it
// while the rest is sealed, and the smaller ones (acknowledgements to
// several peers, the short tail of a flush) leave together in one system
// call (sendmmsg). Incoming ones arrive coalesced (UDP GRO), several per
// call (recvmmsg), since per-datagram system calls dominate the cost of a
// QUIC stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tamba::core::p2p::quic {

class UdpBatch {
 public:
  explicit UdpBatch(int fd) noexcept : fd_(fd) {}
  void add(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> pkt);
  // Sends what was added, in as few system calls as the kernel allows.
  void send();

 private:
  // One message: equal segments (the last may be shorter) to one peer.
  struct Msg {
    boost::asio::ip::udp::endpoint to;
    std::size_t off = 0, len = 0, seg = 0, count = 0;
  };
  void send_alone(const Msg& m);  // one datagram per call, without GSO
  int fd_;
  bool gso_ = true;
  std::vector<std::uint8_t> buf_;
  std::vector<Msg> msgs_;
};

// Process-wide counts of the datagram system calls, so a benchmark can
// tell how much each call carried: segments per send and per receive.
struct UdpCounters {
  std::atomic<std::uint64_t> send_calls{0}, sent{0};      // calls, datagrams they carried
  std::atomic<std::uint64_t> recv_calls{0}, received{0};  // calls that got data, datagrams
  std::atomic<std::uint64_t> recv_empty{0};               // calls that found nothing
};
UdpCounters& udp_counters() noexcept;

// Switches GRO on where the kernel has it.
void udp_enable_gro(int fd) noexcept;

// Messages one udp_drain call takes at most.
inline constexpr std::size_t kUdpRecvBatch = 8;

// Reads what is queued with one system call, up to kUdpRecvBatch messages;
// calls `deliver` per datagram. Returns the number of messages read (0
// when nothing was there).
std::size_t udp_drain(int fd, const std::function<void(const boost::asio::ip::udp::endpoint&,
                                                       std::span<const std::uint8_t>)>& deliver);

}  // namespace tamba::core::p2p::quic
