// Frame transports: duplex channels of whole frames, the ground on which a
// link opens. On a byte stream every frame carries a 4-byte big-endian
// length; `tcp_connect_timeout` opens such a transport over direct TCP.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/net/secure/codes.hpp"
#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core {
namespace secure {

// Largest frame the byte-stream framing accepts.
inline constexpr std::size_t kStreamFrameLimit = 70000;

// A frame, or nothing at the end of the stream.
using FrameRead = tamba::Result<std::optional<std::vector<std::uint8_t>>>;

// A view of the next frame, valid until the next read, or nothing at the
// end of the stream.
using FrameView = tamba::Result<std::optional<std::span<const std::uint8_t>>>;

// One reader and one writer may use a transport at the same time.
// `read_frame` may be cancelled between frames without losing bytes.
class FrameTransport {
 public:
  virtual ~FrameTransport() = default;
  virtual boost::asio::awaitable<FrameRead> read_frame() = 0;
  // The same without a copy for transports that keep their input; the
  // default keeps the frame `read_frame` gave.
  virtual boost::asio::awaitable<FrameView> read_frame_view();
  // Returns once the frame is handed to the operating system.
  virtual boost::asio::awaitable<tamba::Result<void>> write_frame(
      std::span<const std::uint8_t> frame) = 0;
  // Writes the frames in order; the first error ends it. The default writes
  // them one by one.
  virtual boost::asio::awaitable<tamba::Result<void>> write_frames(
      std::span<const std::span<const std::uint8_t>> frames);
  // Ends the writing direction; reading goes on.
  virtual tamba::Result<void> close_write() = 0;
  // Whether a whole frame is already received, so the next read returns
  // without waiting. The default knows of none.
  virtual bool frame_ready() const noexcept { return false; }
  // Whether the next write is followed at once by another, so it may wait
  // in the operating system to go out with that one. The default ignores it.
  virtual void set_more_follows(bool) noexcept {}

 private:
  std::vector<std::uint8_t> held_;  // the frame behind the default view
};

// Bytes a link's TCP socket takes beyond what the kernel has sent. Above
// it writes wait, so bulk data waits in the sender's queue, where a
// keystroke can still pass it, rather than in the kernel's.
inline constexpr std::size_t kTcpUnsentMark = 32768;

// Length-prefixed frames over a connected TCP socket.
class TcpFrameTransport final : public FrameTransport {
 public:
  // Sets the socket's unsent mark (TCP_NOTSENT_LOWAT) to kTcpUnsentMark.
  explicit TcpFrameTransport(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<FrameRead> read_frame() override;
  boost::asio::awaitable<FrameView> read_frame_view() override;
  boost::asio::awaitable<tamba::Result<void>> write_frame(
      std::span<const std::uint8_t> frame) override;
  // All of them in one gathered socket write.
  boost::asio::awaitable<tamba::Result<void>> write_frames(
      std::span<const std::span<const std::uint8_t>> frames) override;
  tamba::Result<void> close_write() override;
  bool frame_ready() const noexcept override;
  // MSG_MORE on the writes that follow.
  void set_more_follows(bool more) noexcept override { more_ = more; }

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  // Bytes received: [start_, end_) is not handed out yet. Frames are read
  // with a cursor and the rest moves to the front only when a whole frame
  // might no longer fit behind it.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // Length prefixes and buffers of the gathered write, kept for the next.
  std::vector<std::array<std::uint8_t, 4>> heads_;
  std::vector<boost::asio::const_buffer> out_;
  int write_streak_ = 0;  // writes in a row that did not wait
  bool more_ = false;     // another write follows at once
};

// Opens a direct TCP connection with Nagle's algorithm off. Fails with
// "connect timed out" when the limit passes first on `clock`.
boost::asio::awaitable<tamba::Result<std::unique_ptr<FrameTransport>>> tcp_connect_timeout(
    SocketAddr addr, std::chrono::milliseconds limit, rt::Clock& clock = rt::system_clock());

}  // namespace secure
}  // namespace tamba::core
