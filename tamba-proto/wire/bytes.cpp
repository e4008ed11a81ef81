/*
 * Builds Bytes over storage they keep alive, either a vector moved in or a fresh copy; empty input
 * gives a value with no owner.
 */
#include "tamba-proto/wire/bytes.hpp"

namespace tamba::proto {

Bytes::Bytes(std::vector<uint8_t>&& bytes) {
  if (bytes.empty()) return;
  auto storage = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  data_ = storage->data();
  size_ = storage->size();
  owner_ = std::move(storage);
}

Bytes Bytes::copy(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  std::shared_ptr<uint8_t[]> storage = std::make_shared_for_overwrite<uint8_t[]>(size);
  std::memcpy(storage.get(), data, size);
  const uint8_t* p = storage.get();
  // The aliasing constructor shares the array's count; p was read before storage is moved from.
  return Bytes(std::shared_ptr<const void>(std::move(storage), p), p, size);
}

}  // namespace tamba::proto
