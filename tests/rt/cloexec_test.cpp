// Sockets opened and accepted through the runtime's helpers are
// close-on-exec from the start and work as Asio's own.
#include "tamba-core/runtime/rt/cloexec.hpp"

#include <fcntl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "rt/support.hpp"

namespace tamba::core::rt::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class Cloexec : public RtTest {};

TEST_F(Cloexec, OpensEveryKindOfSocket) {
  auto& io = rt_.context();
  tcp::socket t4(io), t6(io);
  udp::socket u(io);
  asio::local::stream_protocol::socket l(io);
  tcp::acceptor a(io);
  boost::system::error_code ec;
  struct Case {
    const char* what;
    std::function<int()> open;
  };
  const Case cases[] = {
      {"tcp", [&] { return open_cloexec(t4, tcp::v4(), ec), t4.native_handle(); }},
      {"tcp v6", [&] { return open_cloexec(t6, tcp::v6(), ec), t6.native_handle(); }},
      {"udp", [&] { return open_cloexec(u, udp::v4(), ec), u.native_handle(); }},
      {"local",
       [&] { return open_cloexec(l, asio::local::stream_protocol(), ec), l.native_handle(); }},
      {"acceptor", [&] { return open_cloexec(a, tcp::v4(), ec), a.native_handle(); }},
  };
  for (const Case& c : cases) {
    const int fd = c.open();
    if (ec == boost::system::errc::address_family_not_supported) continue;  // no IPv6 here
    ASSERT_FALSE(ec) << c.what << ": " << ec.message();
    EXPECT_TRUE(cloexec(fd)) << c.what;
  }
  // An opened socket is Asio's as any other: it binds and tells its address.
  a.bind({asio::ip::address_v4::loopback(), 0}, ec);
  EXPECT_FALSE(ec);
  EXPECT_NE(a.local_endpoint().port(), 0);
}

TEST_F(Cloexec, AcceptsConnectionsUntilCancelled) {
  auto acceptor = std::make_shared<tcp::acceptor>(rt_.context());
  boost::system::error_code ec;
  open_cloexec(*acceptor, tcp::v4(), ec);
  acceptor->bind({asio::ip::address_v4::loopback(), 0});
  acceptor->listen();
  // The flag is read while the accepted socket is open: once it closes,
  // its number may already be another descriptor's.
  auto accept = [acceptor]() -> Task<std::pair<bool, std::string>> {
    boost::system::error_code ec;
    tcp::socket conn = co_await accept_cloexec(*acceptor, ec);
    if (ec) throw boost::system::system_error(ec);
    std::string got(5, '\0');
    co_await asio::async_read(conn, asio::buffer(got), asio::use_awaitable);
    co_return std::pair{cloexec(conn.native_handle()), got};
  };
  auto h = spawn(rt_.executor(), accept());
  asio::io_context io;
  tcp::socket browser(io);
  browser.connect(acceptor->local_endpoint());
  asio::write(browser, asio::buffer(std::string("hello")));
  auto [flagged, got] = run(h.join());
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(flagged);

  // Nobody connects: the wait ends when the task is aborted.
  auto idle = spawn(rt_.executor(), accept());
  std::this_thread::sleep_for(5ms);
  idle.abort();
  auto outcome = run(timeout(5s, failure_of(idle.join())));
  ASSERT_TRUE(outcome.ok()) << "abort did not end the accept";
  EXPECT_TRUE(aborted(*outcome));
}

}  // namespace
}  // namespace tamba::core::rt::testing
