/*
 * Carries frames over TCP, each behind a four-byte big-endian length, and opens such connections
 * within a time limit. Reading goes through `in_`, which outlives a call and keeps whatever
 * arrived beyond the current frame. Ordinary socket errors come back as results, while a cancelled
 * operation is thrown, so cancellation passes through the callers instead of looking like a broken
 * link.
 */
#include "tamba-core/secure/frames.hpp"

#include <array>
#include <cstring>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tamba::core {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadChunk = 16384;

asio::awaitable<FrameRead> TcpFrameTransport::read_frame() {
  for (;;) {
    if (in_.size() >= 4) {
      // The header bytes 00 00 01 02 give a length of 258. The limit is checked before waiting for
      // the body, so a huge length cannot make the buffer grow to match it.
      std::size_t len = (std::size_t(in_[0]) << 24) | (std::size_t(in_[1]) << 16) | (std::size_t(in_[2]) << 8) |
                        std::size_t(in_[3]);
      if (len > kStreamFrameLimit) co_return tamba::Error("frame too large");
      if (in_.size() >= 4 + len) {
        std::vector<std::uint8_t> frame(in_.begin() + 4, in_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
        // Only this frame is removed; the start of the next one may already follow it and is used
        // by the next call before the socket is read.
        in_.erase(in_.begin(), in_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
        co_return std::optional<std::vector<std::uint8_t>>(std::move(frame));
      }
    }
    const std::size_t have = in_.size();
    in_.resize(have + kReadChunk);
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(in_.data() + have, kReadChunk),
                                                     asio::redirect_error(use_awaitable, ec));
    // Cuts off the part of the chunk that was not filled. This comes before the error checks, so
    // `in_` holds only received bytes on each way out.
    in_.resize(have + n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) {
      // An empty buffer means the peer closed between frames, a normal end; leftover bytes belong
      // to a frame that will not be completed.
      if (in_.empty()) co_return std::optional<std::vector<std::uint8_t>>();
      co_return tamba::Error("connection closed in the middle of a frame");
    }
    if (ec) co_return tamba::Error(ec.message());
  }
}

asio::awaitable<tamba::Result<void>> TcpFrameTransport::write_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() > kStreamFrameLimit) co_return tamba::Error("frame too large");
  std::array<std::uint8_t, 4> head{static_cast<std::uint8_t>(frame.size() >> 24),
                                   static_cast<std::uint8_t>(frame.size() >> 16),
                                   static_cast<std::uint8_t>(frame.size() >> 8),
                                   static_cast<std::uint8_t>(frame.size())};
  // Header and body go out in one composed write without copying the body. `head` lives in the
  // coroutine frame, but the caller must keep the bytes of `frame` alive until this completes.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(frame.data(), frame.size())};
  boost::system::error_code ec;
  co_await asio::async_write(socket_, bufs, asio::redirect_error(use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return tamba::Error(ec.message());
  co_return tamba::Result<void>();
}

// Ends the sending direction only, so frames from the peer can still be read.
tamba::Result<void> TcpFrameTransport::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return tamba::Error(ec.message());
  return {};
}

asio::awaitable<tamba::Result<std::unique_ptr<FrameTransport>>> tcp_connect_timeout(SocketAddr addr,
                                                                                   std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  boost::system::error_code ec, timer_ec;
  // The first of the two to finish cancels the other. With the errors redirected, a refused
  // connect also ends the race as index 0 and is told apart by `ec`; index 1 is the timer.
  auto which = co_await (socket.async_connect({addr.ip, addr.port}, asio::redirect_error(use_awaitable, ec)) ||
                         timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)));
  if (which.index() == 1) co_return tamba::Error("connect timed out");
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return tamba::Error(ec.message());
  // Turns off Nagle's algorithm, which would hold small frames back while earlier data is
  // unacknowledged.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return tamba::Error(ec.message());
  co_return std::unique_ptr<FrameTransport>(std::make_unique<TcpFrameTransport>(std::move(socket)));
}

}  // namespace tamba::core
