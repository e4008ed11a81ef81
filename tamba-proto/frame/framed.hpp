// The framed reader and writer over an asio byte stream (the local daemon
// socket). Each keeps a reference to the stream, which its owner keeps open
// for as long as they are used; one task drives each of them.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <optional>
#include <system_error>
#include <vector>

#include "tamba-proto/frame/buffer.hpp"
#include "tamba-proto/frame/codec.hpp"

namespace tamba::proto {

inline constexpr char kBytesRemaining[] = "bytes remaining on stream";

template <class Stream>
class FramedReader {
 public:
  explicit FramedReader(Stream& stream) : stream_(stream) {}

  // The next Envelope; nullopt once the stream has ended. The first error
  // is handed on once, and the stream has ended after it.
  boost::asio::awaitable<Result<std::optional<v1::Envelope>, FrameError>> next() {
    using Out = Result<std::optional<v1::Envelope>, FrameError>;
    if (done_) co_return Out(std::optional<v1::Envelope>());
    for (;;) {
      auto decoded = envelope_frame_decode(buffer_);
      if (!decoded) {
        done_ = true;
        co_return Out(std::move(decoded).error());
      }
      if (decoded->has_value()) co_return std::move(decoded);
      if (buffer_.spare() == 0) buffer_.reserve(1);
      auto room = buffer_.spare_span();
      auto [ec, n] =
          co_await stream_.async_read_some(boost::asio::buffer(room.data(), room.size()),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
      buffer_.commit(n);
      if (ec == boost::asio::error::eof) {
        done_ = true;
        if (buffer_.empty()) co_return Out(std::optional<v1::Envelope>());
        co_return Out(FrameError(FrameError::Kind::Other, kBytesRemaining));
      }
      if (ec) {
        done_ = true;
        co_return Out(FrameError(std::error_code(ec)));
      }
    }
  }

  const ReadBuffer& buffer() const noexcept { return buffer_; }

 private:
  Stream& stream_;
  ReadBuffer buffer_;
  bool done_ = false;
};

template <class Stream>
class FramedWriter {
 public:
  // Frames wait in the buffer until this many bytes are waiting.
  static constexpr size_t kFlushAt = 8192;

  explicit FramedWriter(Stream& stream) : stream_(stream) { buffer_.reserve(kFlushAt); }

  // Adds one frame, first writing out what waits once kFlushAt bytes do.
  boost::asio::awaitable<Result<void, FrameError>> feed(v1::Envelope envelope) {
    if (buffer_.size() >= kFlushAt) {
      auto flushed = co_await flush();
      if (!flushed) co_return flushed;
    }
    co_return envelope_frame_encode(std::move(envelope), buffer_);
  }

  // Writes out every waiting byte.
  boost::asio::awaitable<Result<void, FrameError>> flush() {
    if (buffer_.empty()) co_return Unit{};
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, boost::asio::buffer(buffer_), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return Result<void, FrameError>(FrameError(std::error_code(ec)));
    co_return Unit{};
  }

  // One frame, written out at once.
  boost::asio::awaitable<Result<void, FrameError>> send(v1::Envelope envelope) {
    auto fed = co_await feed(std::move(envelope));
    if (!fed) co_return fed;
    co_return co_await flush();
  }

  size_t buffered() const noexcept { return buffer_.size(); }

 private:
  Stream& stream_;
  std::vector<uint8_t> buffer_;
};

}  // namespace tamba::proto
