#include "tamba-core/host/ipc/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>

namespace tamba::core::ipc {

DaemonConnection::DaemonConnection(Socket socket)
    : socket_(std::make_unique<Socket>(std::move(socket))), reader_(*socket_), writer_(*socket_) {}

rt::Task<FrameResult> DaemonConnection::next() { return reader_.next(); }

rt::Task<Result<void, proto::FrameError>> DaemonConnection::send(proto::v1::Envelope envelope) {
  return writer_.send(std::move(envelope));
}

std::optional<PeerCred> DaemonConnection::peer_cred() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::nullopt;
  }
  return PeerCred{cred.pid, cred.uid};
}

bool DaemonConnection::Readable::ready() const {
  // A whole frame may already wait in the buffer; otherwise ask the socket
  // without blocking (the end of the stream counts as readable too).
  const auto& buf = conn->reader_.buffer();
  if (buf.size() >= 4) {
    const auto* d = buf.data();
    const std::uint64_t len = (std::uint64_t{d[0]} << 24) | (std::uint64_t{d[1]} << 16) |
                              (std::uint64_t{d[2]} << 8) | d[3];
    if (len > proto::kMaxFrameLen || buf.size() >= 4 + len) return true;
  }
  pollfd p{conn->socket_->native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

rt::Task<> DaemonConnection::Readable::wait_ready() const {
  co_await conn->socket_->async_wait(Socket::wait_read, boost::asio::use_awaitable);
}

}  // namespace tamba::core::ipc
