// Datagrams in batches: outgoing packets of one size to one peer leave in
// one system call (UDP GSO), incoming ones arrive coalesced (UDP GRO), since
// per-datagram system calls dominate the cost of a QUIC stream.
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
  void send();

 private:
  void send_one(const std::uint8_t* data, std::size_t len, std::size_t seg);
  int fd_;
  bool gso_ = true;
  boost::asio::ip::udp::endpoint to_;
  std::vector<std::uint8_t> buf_;
  std::size_t seg_ = 0, count_ = 0;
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

// Reads what is queued, up to `max` system calls; calls `deliver` per
// datagram. Returns false when nothing was there.
bool udp_drain(int fd, int max,
               const std::function<void(const boost::asio::ip::udp::endpoint&,
                                        std::span<const std::uint8_t>)>& deliver);

}  // namespace tamba::core::p2p::quic
