// A bounded history of shared rows: appending at capacity drops the oldest.
// Kept as one buffer so readers get it as two contiguous halves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tamba-term/rows.hpp"

namespace tamba::term {

class RowRing {
 public:
  explicit RowRing(std::uint64_t capacity) : cap_(capacity) {}

  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  // head_ is the oldest row's slot: with four rows and head_ 3, index 2 reads slot 1. The ring
  // must not be empty.
  const SharedRow& operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  const SharedRow& back() const { return (*this)[size() - 1]; }

  void push_back(SharedRow row) {
    if (cap_ == 0) return;
    if (buf_.size() < cap_) {
      linearize();
      buf_.push_back(std::move(row));
      return;
    }
    buf_[head_] = std::move(row);
    head_ = (head_ + 1) % buf_.size();
  }
  void pop_back(std::size_t n) {
    // Only after the rotation do the newest rows sit at the buffer's end, where resize cuts. An n
    // above the size empties the ring.
    linearize();
    buf_.resize(buf_.size() - std::min(n, buf_.size()));
  }
  void clear() {
    buf_.clear();
    head_ = 0;
  }
  std::pair<std::span<const SharedRow>, std::span<const SharedRow>> halves() const {
    std::span<const SharedRow> all(buf_);
    // The older rows come first; the second half is empty while head_ is 0.
    return {all.subspan(head_), all.first(head_)};
  }

 private:
  void linearize() {
    if (head_ == 0) return;
    std::rotate(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end());
    head_ = 0;
  }

  std::vector<SharedRow> buf_;
  // Nonzero only while the ring is full, since pop_back and clear set it back to 0.
  std::size_t head_ = 0;
  std::uint64_t cap_;
};

}  // namespace tamba::term
