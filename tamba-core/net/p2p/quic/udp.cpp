/*
 * Packs outgoing datagrams into segmented messages and splits coalesced incoming ones.
 * `UdpBatch::add` copies packets into one buffer and describes them as ranges; `send` hands those
 * ranges to the kernel and falls back to single datagrams where segmentation is refused.
 * `udp_drain` does the reverse for one batch of received messages. Both directions add to the
 * process-wide counters. A batch is not flushed on destruction, so the last `add` must be followed
 * by `send`.
 */
#include "tamba-core/net/p2p/quic/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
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
// A UDP payload over IPv4 holds at most 65507 bytes, so 44 full segments fit up to 1488 bytes each
// (65472 in all).
constexpr std::size_t kMaxSegments = 44;  // the kernel takes up to 64 KiB per message
constexpr std::size_t kSendBatch = 8;     // messages per sendmmsg at most
constexpr std::size_t kMaxDatagram = 65536;

// Relaxed is enough: no other data is published through these counts.
void count(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}

bool no_gso(int err) noexcept { return err == EIO || err == EINVAL || err == ENOPROTOOPT; }

struct SegmentControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))] = {};
};
}  // namespace

UdpCounters& udp_counters() noexcept {
  static UdpCounters c;
  return c;
}

void UdpBatch::add(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> pkt) {
  // The kernel cuts a message at a fixed stride, so only its last segment may be short. Sizes
  // 1200, 1200 and 300 form one message; another 1200 to the same peer starts a new one, since
  // 2700 % 1200 is not 0.
  const bool joins = !msgs_.empty() && [&] {
    const Msg& m = msgs_.back();
    return gso_ && m.to == to && pkt.size() <= m.seg && m.count < kMaxSegments &&
           m.len % m.seg == 0;
  }();
  if (!joins) {
    // `send` has room for this many headers. It also empties `buf_`, so it must run before the new
    // message takes its offset.
    if (msgs_.size() == kSendBatch) send();
    // Keeps an offset, not a pointer, because `buf_` may move as it grows.
    msgs_.push_back(Msg{to, buf_.size(), 0, pkt.size(), 0});
  }
  buf_.insert(buf_.end(), pkt.begin(), pkt.end());
  msgs_.back().len += pkt.size();
  // A full message leaves at once, with the smaller ones before it: the
  // peer can work on it while the rest of the flush is still being sealed.
  if (++msgs_.back().count == kMaxSegments) send();
}

void UdpBatch::send() {
  if (msgs_.empty()) return;
  std::array<mmsghdr, kSendBatch> hdr{};
  std::array<iovec, kSendBatch> iov{};
  std::array<SegmentControl, kSendBatch> control{};
  const std::size_t n = msgs_.size();
  for (std::size_t i = 0; i < n; ++i) {
    Msg& m = msgs_[i];
    iov[i] = iovec{buf_.data() + m.off, m.len};
    msghdr& h = hdr[i].msg_hdr;
    h.msg_name = m.to.data();
    h.msg_namelen = static_cast<socklen_t>(m.to.size());
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    // A lone datagram carries no segment size, so it does not depend on GSO.
    if (m.count > 1) {
      h.msg_control = control[i].bytes;
      h.msg_controllen = sizeof control[i].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto s = static_cast<std::uint16_t>(m.seg);
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
  }
  for (std::size_t i = 0; i < n;) {
    // May take fewer messages than offered, so the loop goes on from the first one left. It fails
    // only when that first one fails, so errno speaks of `msgs_[i]`.
    const int rc = sendmmsg(fd_, hdr.data() + i, static_cast<unsigned>(n - i), 0);
    if (rc > 0) {
      count(udp_counters().send_calls);
      std::uint64_t carried = 0;
      for (std::size_t k = i; k < i + static_cast<std::size_t>(rc); ++k) carried += msgs_[k].count;
      count(udp_counters().sent, carried);
      i += static_cast<std::size_t>(rc);
      continue;
    }
    if (errno == EINTR) continue;
    if (msgs_[i].count > 1 && no_gso(errno)) {
      // No GSO here: one datagram per call from now on.
      gso_ = false;
      // `gso_` affects only later calls of `add`. Segmented messages already in this batch still
      // go to the kernel first and come through here if refused.
      send_alone(msgs_[i]);
    }
    // Other failures (a full send buffer) are losses QUIC recovers from.
    ++i;
  }
  buf_.clear();
  msgs_.clear();
}

// Cuts as the kernel would: 2700 bytes with segments of 1200 go out as 1200, 1200 and 300. A
// datagram that fails is dropped and not counted.
void UdpBatch::send_alone(const Msg& m) {
  for (std::size_t off = 0; off < m.len; off += m.seg) {
    iovec iov{buf_.data() + m.off + off, std::min(m.seg, m.len - off)};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(m.to.data());
    h.msg_namelen = static_cast<socklen_t>(m.to.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    ssize_t rc;
    do {
      rc = sendmsg(fd_, &h, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) {
      count(udp_counters().send_calls);
      count(udp_counters().sent);
    }
  }
}

// The result is ignored because `udp_drain` works either way: without the control message it takes
// each message as one datagram.
void udp_enable_gro(int fd) noexcept {
  int on = 1;
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

std::size_t udp_drain(int fd, const std::function<void(const boost::asio::ip::udp::endpoint&,
                                                       std::span<const std::uint8_t>)>& deliver) {
  struct Slots {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kUdpRecvBatch * kMaxDatagram);
    std::array<boost::asio::ip::udp::endpoint, kUdpRecvBatch> from;
    std::array<iovec, kUdpRecvBatch> iov;
    std::array<mmsghdr, kUdpRecvBatch> hdr;
    struct Control {
      alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kUdpRecvBatch> control;
  };
  // One set per thread, 8 * 64 KiB of buffer, reused by each call. The spans given to `deliver`
  // are therefore valid only during the callback, and `deliver` must not call `udp_drain` on the
  // same thread.
  static thread_local Slots slots;
  auto& s = slots;
  for (std::size_t i = 0; i < kUdpRecvBatch; ++i) {
    s.iov[i] = iovec{s.buf.data() + i * kMaxDatagram, kMaxDatagram};
    msghdr& h = s.hdr[i].msg_hdr;
    // Rebuilt for each call, since the kernel overwrites the name and control lengths when it
    // receives.
    h = msghdr{};
    h.msg_name = s.from[i].data();
    h.msg_namelen = static_cast<socklen_t>(s.from[i].capacity());
    h.msg_iov = &s.iov[i];
    h.msg_iovlen = 1;
    h.msg_control = s.control[i].bytes;
    h.msg_controllen = sizeof s.control[i].bytes;
  }
  int got;
  do {
    got = recvmmsg(fd, s.hdr.data(), kUdpRecvBatch, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // Other errors return 0 as well but are not counted as an empty read.
    if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) count(udp_counters().recv_empty);
    return 0;
  }
  count(udp_counters().recv_calls);
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    msghdr& h = s.hdr[i].msg_hdr;
    const std::size_t n = s.hdr[i].msg_len;
    s.from[i].resize(h.msg_namelen);
    std::size_t seg = n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(c), sizeof g);
        if (g > 0) seg = static_cast<std::size_t>(g);
      }
    }
    // Rounds up: 3000 bytes in segments of 1200 count as (3000 + 1199) / 1200 = 3. The test also
    // keeps an empty message, where `seg` is 0, from dividing by zero.
    if (n > 0) count(udp_counters().received, (n + seg - 1) / seg);
    const std::uint8_t* data = s.buf.data() + i * kMaxDatagram;
    for (std::size_t off = 0; off < n; off += seg)
      deliver(s.from[i], std::span<const std::uint8_t>(data + off, std::min(seg, n - off)));
  }
  return static_cast<std::size_t>(got);
}

}  // namespace tamba::core::p2p::quic
