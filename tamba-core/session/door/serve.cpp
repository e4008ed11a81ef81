/*
 * Collects the opening bytes of an accepted connection under a time limit and has the gate judge
 * them, and also creates the loopback listeners. The reader fills a string shared with its caller,
 * so bytes that came in before a timeout or a read error are still there to be judged.
 */
#include "tamba-core/session/door/serve.hpp"

#include <array>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-core/runtime/rt/cloexec.hpp"

namespace tamba::core::door {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

rt::Task<> read_head(std::shared_ptr<tcp::socket> conn, std::shared_ptr<std::string> head) {
  std::array<char, kDoorChunk> chunk;
  // Reading goes on only below 16,384 bytes, so a head that starts empty ends with at most 16,383
  // + 4,096 = 20,479.
  while (!door_head_enough(*head)) {
    boost::system::error_code ec;
    const std::size_t n = co_await conn->async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    head->append(chunk.data(), n);
    if (ec) co_return;  // closed or failed: judged on what arrived
  }
}

}  // namespace

rt::Task<std::optional<DoorVerdict>> door_serve(std::shared_ptr<tcp::socket> conn,
                                                std::shared_ptr<std::string> head,
                                                DoorSettings settings, rt::Clock* clock) {
  (void)co_await rt::timeout(*clock, kDoorHeadTime, read_head(conn, head));
  if (head->empty()) co_return std::nullopt;
  co_return door_gate(*head, settings.port, settings.key);
}

Result<tcp::acceptor> door_listen_loopback(const rt::Executor& ex, LoopbackFamily family,
                                           std::uint16_t port) {
  const tcp::endpoint at(family == LoopbackFamily::v4
                             ? asio::ip::address(asio::ip::address_v4::loopback())
                             : asio::ip::address(asio::ip::address_v6::loopback()),
                         port);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  rt::open_cloexec(acceptor, at.protocol(), ec);
  // The option has to be set between open and bind. It keeps the IPv6 listener from taking IPv4
  // connections.
  if (!ec && family == LoopbackFamily::v6) acceptor.set_option(asio::ip::v6_only(true), ec);
  // Each step runs only while `ec` is clear, so the first failure is the one reported.
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  return acceptor;
}

}  // namespace tamba::core::door
