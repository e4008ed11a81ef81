// Datagram batches on loopback: whatever the mix of sizes and peers, each
// datagram a batch is given arrives once, whole and in order, at its peer,
// with GRO on at the receiver or off, and the counters see every one.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tamba-core/net/p2p/quic/udp.hpp"

namespace {
using namespace tamba::core::p2p::quic;
using Udp = boost::asio::ip::udp::endpoint;

struct Fd {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  Udp local;
  Fd() {
    int size = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    Udp any(boost::asio::ip::make_address("127.0.0.1"), 0);
    EXPECT_EQ(bind(fd, any.data(), static_cast<socklen_t>(any.size())), 0);
    socklen_t len = static_cast<socklen_t>(local.capacity());
    getsockname(fd, local.data(), &len);
    local.resize(len);
  }
  ~Fd() { close(fd); }
};

std::vector<std::uint8_t> datagram(std::size_t n, std::uint32_t index) {
  std::vector<std::uint8_t> d(n, static_cast<std::uint8_t>(index));
  for (std::size_t i = 0; i < 4 && i < n; ++i) d[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return d;
}

TEST(UdpBatch, EveryDatagramArrivesOnceWholeAndInOrderWhateverTheMix) {
  Fd sender, gro, plain;
  udp_enable_gro(gro.fd);
  // (peer, size, count): full GSO messages, short tails, a size that grows
  // (a message of its own), peers taking turns, more messages than one
  // system call carries.
  struct Run {
    Fd* to;
    std::size_t size, count;
  };
  const std::vector<Run> runs = {{&gro, 1452, 60},  {&gro, 300, 1},  {&plain, 1452, 3},
                                 {&gro, 1000, 20},  {&plain, 20, 1}, {&gro, 1452, 2},
                                 {&plain, 1200, 1}, {&gro, 40, 1},   {&plain, 1452, 45},
                                 {&gro, 1452, 1},   {&plain, 64, 1}};
  std::map<int, std::vector<std::vector<std::uint8_t>>> want;
  const auto sent_before = udp_counters().sent.load();
  UdpBatch batch(sender.fd);
  std::uint32_t index = 0;
  std::size_t total = 0;
  for (const auto& r : runs) {
    for (std::size_t i = 0; i < r.count; ++i, ++total) {
      auto d = datagram(r.size, index++);
      batch.add(r.to->local, d);
      want[r.to->fd].push_back(std::move(d));
    }
  }
  batch.send();
  EXPECT_EQ(udp_counters().sent.load() - sent_before, total);

  std::map<int, std::vector<std::vector<std::uint8_t>>> got;
  for (Fd* r : {&gro, &plain}) {
    while (got[r->fd].size() < want[r->fd].size()) {
      pollfd p{r->fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "datagrams missing";
      (void)udp_drain(r->fd, [&](const Udp& from, std::span<const std::uint8_t> d) {
        EXPECT_EQ(from, sender.local);
        got[r->fd].emplace_back(d.begin(), d.end());
      });
    }
    EXPECT_EQ(got[r->fd], want[r->fd]);
  }
}

}  // namespace
