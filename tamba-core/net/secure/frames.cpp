#include "tamba-core/net/secure/frames.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tamba-core/runtime/rt/cloexec.hpp"
#include "tamba-core/runtime/rt/select.hpp"

namespace tamba::core {
namespace secure {

namespace asio = boost::asio;
using asio::use_awaitable;

// Room for several frames per read; a whole frame always fits behind the cursor.
constexpr std::size_t kInBuffer = 262144;
constexpr std::size_t kMinRead = 16384;
// Writes done at once in a row before the writer yields.
constexpr int kWriteBudget = 16;

namespace {

// One non-blocking gathered send of as much as the socket takes now.
tamba::Result<std::size_t> write_now(int fd, const std::vector<asio::const_buffer>& buffers,
                                     bool more) {
  std::array<iovec, 64> iov;
  const std::size_t n = std::min(buffers.size(), iov.size());
  for (std::size_t i = 0; i < n; ++i)
    iov[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return tamba::Error(std::error_code(errno, std::system_category()).message());
  }
}

// One non-blocking read: the bytes read (0 at the end of the stream), or
// nothing when none are there yet.
tamba::Result<std::optional<std::size_t>> read_now(int fd, std::uint8_t* to, std::size_t room) {
  for (;;) {
    const ssize_t n = ::recv(fd, to, room, MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return tamba::Error(std::error_code(errno, std::system_category()).message());
  }
}

// The big-endian length prefix of a frame.
std::size_t frame_length(const std::uint8_t* h) noexcept {
  return (std::size_t(h[0]) << 24) | (std::size_t(h[1]) << 16) | (std::size_t(h[2]) << 8) |
         std::size_t(h[3]);
}

// Drops the first `n` bytes from the buffer list.
void skip_written(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  std::size_t whole = 0;
  while (whole < buffers.size() && buffers[whole].size() <= n) n -= buffers[whole++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!buffers.empty()) buffers.front() += n;
}

}  // namespace

TcpFrameTransport::TcpFrameTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // A kernel without the option keeps its deep queue; the link still works.
  const int mark = static_cast<int>(kTcpUnsentMark);
  (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
}

asio::awaitable<FrameView> FrameTransport::read_frame_view() {
  auto frame = co_await read_frame();
  if (!frame) co_return std::move(frame).error();
  if (!frame->has_value()) co_return std::optional<std::span<const std::uint8_t>>();
  held_ = std::move(**frame);
  co_return std::optional<std::span<const std::uint8_t>>(held_);
}

asio::awaitable<FrameRead> TcpFrameTransport::read_frame() {
  auto view = co_await read_frame_view();
  if (!view) co_return std::move(view).error();
  if (!view->has_value()) co_return std::optional<std::vector<std::uint8_t>>();
  co_return std::optional<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>((*view)->begin(), (*view)->end()));
}

asio::awaitable<FrameView> TcpFrameTransport::read_frame_view() {
  if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInBuffer);
  for (;;) {
    const std::size_t have = end_ - start_;
    if (have >= 4) {
      const std::uint8_t* h = in_.get() + start_;
      const std::size_t len = frame_length(h);
      if (len > kStreamFrameLimit) co_return tamba::Error("frame too large");
      if (have >= 4 + len) {
        start_ += 4 + len;
        co_return std::optional<std::span<const std::uint8_t>>(
            std::span<const std::uint8_t>(h + 4, len));
      }
    }
    if (have == 0) {
      start_ = end_ = 0;
    } else if (kInBuffer - start_ < 4 + kStreamFrameLimit || kInBuffer - end_ < kMinRead) {
      std::memmove(in_.get(), in_.get() + start_, have);
      start_ = 0;
      end_ = have;
    }
    // Bytes already there are taken at once, without a round through the
    // reactor; only an empty socket is waited on.
    auto got = read_now(socket_.native_handle(), in_.get() + end_, kInBuffer - end_);
    if (!got) co_return std::move(got).error();
    boost::system::error_code ec;
    std::size_t n = 0;
    if (*got) {
      n = **got;
      if (n == 0) ec = asio::error::eof;
    } else {
      n = co_await socket_.async_read_some(asio::buffer(in_.get() + end_, kInBuffer - end_),
                                           asio::redirect_error(use_awaitable, ec));
    }
    end_ += n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) {
      if (end_ == start_) co_return std::optional<std::span<const std::uint8_t>>();
      co_return tamba::Error("connection closed in the middle of a frame");
    }
    if (ec) co_return tamba::Error(ec.message());
  }
}

bool TcpFrameTransport::frame_ready() const noexcept {
  const std::size_t have = end_ - start_;
  if (have < 4) return false;
  const std::size_t len = frame_length(in_.get() + start_);
  // A length past the limit is reported by the read itself.
  return len > kStreamFrameLimit || have >= 4 + len;
}

asio::awaitable<tamba::Result<void>> FrameTransport::write_frames(
    std::span<const std::span<const std::uint8_t>> frames) {
  for (const auto& f : frames) {
    auto r = co_await write_frame(f);
    if (!r) co_return r;
  }
  co_return tamba::Result<void>();
}

asio::awaitable<tamba::Result<void>> TcpFrameTransport::write_frame(
    std::span<const std::uint8_t> frame) {
  const std::span<const std::uint8_t> one[1] = {frame};
  co_return co_await write_frames(one);
}

asio::awaitable<tamba::Result<void>> TcpFrameTransport::write_frames(
    std::span<const std::span<const std::uint8_t>> frames) {
  for (const auto& f : frames)
    if (f.size() > kStreamFrameLimit) co_return tamba::Error("frame too large");
  heads_.resize(frames.size());
  out_.clear();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t n = frames[i].size();
    heads_[i] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out_.push_back(asio::buffer(heads_[i]));
    out_.push_back(asio::buffer(frames[i].data(), n));
  }
  // Most writes fit in the socket's buffer at once: try that first, without
  // a round through the reactor, and wait only for what is left.
  std::size_t left = 0;
  for (const auto& b : out_) left += b.size();
  auto written = write_now(socket_.native_handle(), out_, more_);
  if (!written) co_return std::move(written).error();
  if (*written == left) {
    // A writer that never waits would keep its strand (and the reader
    // beside it) from running; now and then it lets them.
    if (++write_streak_ >= kWriteBudget) {
      write_streak_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    }
    co_return tamba::Result<void>();
  }
  write_streak_ = 0;
  skip_written(out_, *written);
  boost::system::error_code ec;
  co_await asio::async_write(socket_, out_, asio::redirect_error(use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return tamba::Error(ec.message());
  co_return tamba::Result<void>();
}

tamba::Result<void> TcpFrameTransport::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return tamba::Error(ec.message());
  return {};
}

asio::awaitable<tamba::Result<std::unique_ptr<FrameTransport>>> tcp_connect_timeout(
    SocketAddr addr, std::chrono::milliseconds limit, rt::Clock& clock) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [](asio::ip::tcp::socket& s,
                    asio::ip::tcp::endpoint to) -> rt::Task<boost::system::error_code> {
    boost::system::error_code ec;
    rt::open_cloexec(s, to.protocol(), ec);
    co_await s.async_connect(to, asio::redirect_error(use_awaitable, ec));
    co_return ec;
  };
  auto done = co_await rt::timeout(clock, limit, connect(socket, {addr.ip, addr.port}));
  if (!done) co_return tamba::Error("connect timed out");
  boost::system::error_code ec = *done;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return tamba::Error(ec.message());
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return tamba::Error(ec.message());
  co_return std::unique_ptr<FrameTransport>(std::make_unique<TcpFrameTransport>(std::move(socket)));
}

}  // namespace secure
}  // namespace tamba::core
