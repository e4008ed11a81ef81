// Sockets that no child process inherits. Asio opens and accepts without
// close-on-exec, so a program started meanwhile from any thread (ours or the
// host app's) would hold the descriptor: a door port would go on listening
// after its forward stopped, a link would stay half open. These make the
// descriptor close-on-exec from its first instant, where a later fcntl
// would leave a gap.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>

namespace tamba::core::rt {

// In place of `sock.open(protocol, ec)`, for a socket or an acceptor. Asio's
// connect uses a socket opened this way as it is.
template <class Socket>
void open_cloexec(Socket& sock, const typename Socket::protocol_type& protocol,
                  boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  sock.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// In place of `acceptor.async_accept(...)`: the next connection, on the
// acceptor's executor. Cancelling the task ends the wait with
// operation_aborted in `ec`.
template <class Acceptor>
boost::asio::awaitable<typename Acceptor::protocol_type::socket> accept_cloexec(
    Acceptor& acceptor, boost::system::error_code& ec) {
  using Socket = typename Acceptor::protocol_type::socket;
  Socket conn(acceptor.get_executor());
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (!ec) acceptor.non_blocking(true, ec);
  while (!ec) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      conn.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      break;
    }
    const int error = errno;
    // A connection reset before it was taken is no failure of the listener.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      ec.assign(error, boost::system::system_category());
      break;
    }
    co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  co_return conn;
}

}  // namespace tamba::core::rt
