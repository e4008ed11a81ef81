/*
 * Sends datagrams in batches and reads them in coalesced blocks. add() collects packets until one
 * does not fit the batch or the caller calls send(), which passes the block to the kernel with its
 * segment size, or packet by packet where segmentation is not to be had. udp_drain() does the
 * reverse, splitting each received block by the segment size the kernel reports.
 */
#include "tamba-core/p2p/quic/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tamba::core::p2p::quic {
namespace {
constexpr std::size_t kMaxSegments = 44;  // the kernel takes up to 64 KiB per call

void count(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

UdpCounters& udp_counters() noexcept {
  static UdpCounters c;
  return c;
}

// Copies the packet, so the caller may reuse its memory. With seg_ at 1200, packets of 1200, 1200
// and 700 bytes make 3100; 3100 % 1200 is not 0, so the next packet starts a new batch, since only
// the last segment may be short.
void UdpBatch::add(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> pkt) {
  // A batch holds equal segments (the last may be shorter) to one peer.
  if (count_ &&
      (to != to_ || pkt.size() > seg_ || count_ == kMaxSegments || buf_.size() % seg_ != 0))
    send();
  if (!count_) {
    to_ = to;
    seg_ = pkt.size();
  }
  buf_.insert(buf_.end(), pkt.begin(), pkt.end());
  ++count_;
}

void UdpBatch::send() {
  if (!count_) return;
  if (gso_ && count_ > 1) {
    send_one(buf_.data(), buf_.size(), seg_);
  } else {
    for (std::size_t off = 0; off < buf_.size(); off += seg_)
      send_one(buf_.data() + off, std::min(seg_, buf_.size() - off), 0);
  }
  buf_.clear();
  count_ = 0;
}

void UdpBatch::send_one(const std::uint8_t* data, std::size_t len, std::size_t seg) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to_.data());
  msg.msg_namelen = static_cast<socklen_t>(to_.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (seg) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto s = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
  }
  ssize_t rc;
  do {
    rc = sendmsg(fd_, &msg, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0) {
    count(udp_counters().send_calls);
    // Rounds up to count a short last segment: (3100 + 1199) / 1200 is 3.
    count(udp_counters().sent, seg ? (len + seg - 1) / seg : 1);
  }
  if (rc < 0 && seg && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    // No GSO here: one datagram per call from now on.
    gso_ = false;
    // The refused call sent nothing, so the whole block goes again as single datagrams. Passing 0
    // for seg keeps these calls from coming back here.
    for (std::size_t off = 0; off < len; off += seg)
      send_one(data + off, std::min(seg, len - off), 0);
  }
  // Other failures (a full send buffer) are losses QUIC recovers from.
}

void udp_enable_gro(int fd) noexcept {
  int on = 1;
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

bool udp_drain(int fd, int max,
               const std::function<void(const boost::asio::ip::udp::endpoint&,
                                        std::span<const std::uint8_t>)>& deliver) {
  // Reused by every call on the thread, so `deliver` must use or copy its span before it returns.
  static thread_local std::vector<std::uint8_t> buf(65536);
  bool any = false;
  for (int i = 0; i < max; ++i) {
    boost::asio::ip::udp::endpoint from;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // An interrupted call uses up one of the `max` tries.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) count(udp_counters().recv_empty);
      break;
    }
    any = true;
    count(udp_counters().recv_calls);
    from.resize(msg.msg_namelen);
    // Without a GRO message the block is one datagram. An empty datagram leaves seg at 0, which is
    // why the count below divides only when n is above 0.
    std::size_t seg = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int s = 0;
        std::memcpy(&s, CMSG_DATA(c), sizeof s);
        if (s > 0) seg = static_cast<std::size_t>(s);
      }
    }
    if (n > 0) count(udp_counters().received, (static_cast<std::size_t>(n) + seg - 1) / seg);
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg)
      deliver(from, std::span<const std::uint8_t>(
                        buf.data() + off, std::min(seg, static_cast<std::size_t>(n) - off)));
  }
  return any;
}

}  // namespace tamba::core::p2p::quic
