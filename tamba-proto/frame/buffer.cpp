#include "tamba-proto/frame/buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tamba::proto {

namespace {

std::shared_ptr<uint8_t[]> allocate(size_t n) {
  // Not value-initialised: every byte is written by a read before it is seen.
  return std::shared_ptr<uint8_t[]>(new uint8_t[n ? n : 1]);
}

}  // namespace

ReadBuffer::ReadBuffer(size_t capacity)
    : storage_(allocate(capacity)), cap_(capacity), initial_(capacity) {}

void ReadBuffer::reserve(size_t additional) {
  if (spare() >= additional) return;
  size_t held = size();
  // Sole owner with enough room once the consumed front is reclaimed: no
  // split-off view can see the move.
  if (storage_.use_count() == 1 && cap_ - held >= additional) {
    if (held) std::memmove(storage_.get(), data(), held);
    begin_ = 0;
    end_ = held;
    return;
  }
  size_t cap = std::max(held + additional, initial_);
  auto fresh = allocate(cap);
  if (held) std::memcpy(fresh.get(), data(), held);
  storage_ = std::move(fresh);
  cap_ = cap;
  begin_ = 0;
  end_ = held;
}

void ReadBuffer::append(std::span<const uint8_t> bytes) {
  reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  commit(bytes.size());
}

Bytes ReadBuffer::split_to(size_t n) {
  if (n == 0) return Bytes();
  Bytes out(std::shared_ptr<const void>(storage_), data(), n);
  begin_ += n;
  return out;
}

}  // namespace tamba::proto
