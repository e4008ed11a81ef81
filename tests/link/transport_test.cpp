// A link's TCP socket keeps little unsent in the kernel: against a peer
// that reads nothing, the socket stops taking bytes near the unsent mark,
// where a plain socket with the same buffer takes megabytes.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tamba-core/net/secure/frames.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = tamba::core::rt;
using asio::ip::tcp;

// Sends without waiting until the socket takes no more; then the bytes the
// kernel holds unsent.
std::size_t unsent_when_full(int fd) {
  const int sndbuf = 4 << 20;
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  std::vector<std::uint8_t> chunk(16384, 0x42);
  for (int i = 0; i < 2048; ++i) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      break;
    }
  }
  int unsent = 0;
  EXPECT_EQ(::ioctl(fd, SIOCOUTQNSD, &unsent), 0);
  return static_cast<std::size_t>(unsent);
}

TEST(LinkTransport, KernelHoldsLittleUnsentBehindASlowPeer) {
  rt::Runtime runtime{1};
  tcp::acceptor acc(runtime.executor());
  acc.open(tcp::v4());
  acc.set_option(tcp::socket::receive_buffer_size(4096));  // a peer that falls behind at once
  acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen();
  const SocketAddr at{asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()};

  // The dialled link's socket.
  auto link = rt::block_on(runtime.executor(), tcp_connect_timeout(at, 5000ms));
  ASSERT_TRUE(link.ok()) << link.error().message();
  tcp::socket link_peer = acc.accept();
  auto* tcp_link = dynamic_cast<TcpFrameTransport*>(link->get());
  ASSERT_NE(tcp_link, nullptr);
  // One write past the mark is still taken whole.
  EXPECT_LE(unsent_when_full(tcp_link->socket().native_handle()), kTcpUnsentMark + 65536);

  // A plain socket to the same kind of peer, for contrast.
  tcp::socket plain(runtime.executor());
  plain.connect(acc.local_endpoint());
  tcp::socket plain_peer = acc.accept();
  EXPECT_GT(unsent_when_full(plain.native_handle()), std::size_t{1} << 20);
}

}  // namespace
