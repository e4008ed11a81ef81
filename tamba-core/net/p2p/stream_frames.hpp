// Whole frames out of the bytes a QUIC stream delivers: each carries a
// 4-byte big-endian length, at most the byte-stream frame limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::core::p2p {

class FrameSplitter {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame; nothing while more bytes are needed; an error for
  // a length above the limit (the stream is unusable after it).
  tamba::Result<std::optional<std::vector<std::uint8_t>>> next();
  // No byte of a started frame is waiting.
  bool empty() const noexcept { return head_ == buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // bytes of `buf_` already handed out
};

}  // namespace tamba::core::p2p
