#include "tamba-core/net/p2p/stream_frames.hpp"

#include "tamba-core/net/secure/frames.hpp"

namespace tamba::core::p2p {

void FrameSplitter::feed(std::span<const std::uint8_t> bytes) {
  // Handed-out bytes go once they are half the buffer, so the cost stays
  // linear in what passes through.
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

tamba::Result<std::optional<std::vector<std::uint8_t>>> FrameSplitter::next() {
  const std::size_t have = buf_.size() - head_;
  if (have < 4) return std::optional<std::vector<std::uint8_t>>();
  const std::uint8_t* p = buf_.data() + head_;
  const std::size_t len =
      std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
  if (len > secure::kStreamFrameLimit) return tamba::Error("frame too large");
  if (have < 4 + len) return std::optional<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> frame(p + 4, p + 4 + len);
  head_ += 4 + len;
  return std::optional<std::vector<std::uint8_t>>(std::move(frame));
}

}  // namespace tamba::core::p2p
