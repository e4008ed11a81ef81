// The read buffer of a framed connection: received bytes in shared storage,
// so a complete frame is split off the front as a view without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tamba-proto/wire/bytes.hpp"

namespace tamba::proto {

class ReadBuffer {
 public:
  static constexpr size_t kInitialCapacity = 8192;

  explicit ReadBuffer(size_t capacity = kInitialCapacity);

  // The bytes held, from the front.
  const uint8_t* data() const noexcept { return storage_.get() + begin_; }
  size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  // Held bytes plus spare room.
  size_t capacity() const noexcept { return cap_ - begin_; }
  size_t spare() const noexcept { return cap_ - end_; }
  std::span<const uint8_t> span() const noexcept { return {data(), size()}; }

  // Makes spare() at least `additional`. Storage still shared with split-off
  // frames is left to them and the held bytes move to new storage.
  void reserve(size_t additional);
  // The spare room, to be filled by a read and then committed.
  std::span<uint8_t> spare_span() noexcept { return {storage_.get() + end_, spare()}; }
  void commit(size_t n) noexcept { end_ += n; }
  // Reserves, copies and commits.
  void append(std::span<const uint8_t> bytes);

  // Drops `n` bytes from the front.
  void advance(size_t n) noexcept { begin_ += n; }
  // Removes `n` bytes from the front and returns them as a shared view of
  // the same memory.
  Bytes split_to(size_t n);

 private:
  std::shared_ptr<uint8_t[]> storage_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t initial_ = kInitialCapacity;
};

}  // namespace tamba::proto
