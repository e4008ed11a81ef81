// A shared, immutable byte sequence: a view into storage kept alive by a
// thread-safe reference count. Slicing and copying share the storage, so a
// received frame's payloads cost no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tamba::proto {

class Bytes {
 public:
  Bytes() = default;
  // A view of `size` bytes at `data`, kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // Takes the vector's storage without copying it.
  explicit Bytes(std::vector<uint8_t>&& bytes);

  static Bytes copy(const uint8_t* data, size_t size);
  static Bytes copy(std::span<const uint8_t> bytes) { return copy(bytes.data(), bytes.size()); }
  static Bytes copy(std::string_view text) {
    return copy(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // A copy for a secret that travels in a message (a pairing token): its
  // storage is overwritten with zeros when the last view of it is dropped.
  static Bytes copy_secret(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    const size_t n = bytes.size();
    auto* p = new uint8_t[n];
    std::memcpy(p, bytes.data(), n);
    std::shared_ptr<const void> owner(p, [n](const void* q) {
      explicit_bzero(const_cast<void*>(q), n);
      delete[] static_cast<const uint8_t*>(q);
    });
    return Bytes(std::move(owner), p, n);
  }

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

  // Zero-copy sub-range; offset + length must lie within this view.
  Bytes slice(size_t offset, size_t length) const { return Bytes(owner_, data_ + offset, length); }

  // The storage this view keeps alive (null for an empty value).
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tamba::proto
