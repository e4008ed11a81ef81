// The bridge byte codec: little-endian numbers, count-prefixed byte lists,
// strings and lists, presence-prefixed optionals, no tags or names. The
// reader works over one argument buffer; the writer builds one reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamba::ffi::bridge {

// Stops a call before (or instead of) its reply: the text becomes the
// payload of an aborted reply (action 3).
class Abort : public std::runtime_error {
 public:
  explicit Abort(const std::string& text) : std::runtime_error(text) {}
};

enum class Action : std::uint8_t { success = 0, error = 1, closed = 2, aborted = 3 };

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

// Reads over `size` bytes; the arguments must end exactly at `end`.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size, std::size_t end) noexcept
      : data_(data), size_(size), end_(end) {}

  bool boolean() { return take(1)[0] != 0; }
  std::uint8_t u8() { return take(1)[0]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

  std::vector<std::uint8_t> bytes();
  std::string string();
  std::optional<std::string> optional_string();
  std::vector<std::string> strings();

  // The count of a list whose items take at least `min_item_size` bytes
  // each; a negative count or one the remaining bytes cannot hold fails.
  std::size_t count(std::size_t min_item_size = 1);

  // Reads an enumeration tag below `variants`; anything else fails with
  // the prefix followed by the tag in decimal.
  std::int32_t tag(std::uint32_t variants, std::string_view prefix);

  // The end check after the last argument.
  void finish() const;

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return size_ - pos_; }

 private:
  const std::uint8_t* take(std::size_t n);
  std::uint64_t little(std::size_t n);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

// A growable reply buffer in memory the user interface can release with
// free(); `release` hands it over shrunk to its length.
class Writer {
 public:
  Writer() = default;
  explicit Writer(Action action) { u8(static_cast<std::uint8_t>(action)); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  ~Writer();

  void boolean(bool v) { u8(v ? 1 : 0); }
  void u8(std::uint8_t v) { raw(&v, 1); }
  void u16(std::uint16_t v) { little(v, 2); }
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void i32(std::int32_t v) { little(static_cast<std::uint32_t>(v), 4); }
  void i64(std::int64_t v) { little(static_cast<std::uint64_t>(v), 8); }
  void f64(double v);

  // A count of elements; above 2,147,483,647 the reply cannot be written
  // faithfully, so the call is aborted rather than truncated.
  void count(std::size_t n);
  void bytes(std::span<const std::uint8_t> v);
  void string(std::string_view v);
  void strings(const std::vector<std::string>& v);
  void optional_string(const std::optional<std::string>& v);
  void raw(const void* data, std::size_t n);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> view() const noexcept { return {data_, size_}; }

  // Hands the buffer over (capacity equal to length) and leaves the writer
  // empty. The caller frees it with free().
  std::uint8_t* release(std::size_t& size) noexcept;

 private:
  void little(std::uint64_t v, std::size_t n);
  void grow(std::size_t need);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The reply of an aborted call.
Writer aborted_reply(std::string_view text);

// A value already written in the codec (a record, a list of records, an
// optional record), appended to a reply as it stands.
struct Encoded {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Encoded&) const = default;
};

// Writes one value with whatever Writer calls `fill` makes.
template <class F>
Encoded encode(F&& fill) {
  Writer w;
  fill(w);
  return Encoded{std::vector<std::uint8_t>(w.data(), w.data() + w.size())};
}

// The value writers the reply builder uses.
inline void write(Writer& w, bool v) { w.boolean(v); }
inline void write(Writer& w, std::uint8_t v) { w.u8(v); }
inline void write(Writer& w, std::uint16_t v) { w.u16(v); }
inline void write(Writer& w, std::uint32_t v) { w.u32(v); }
inline void write(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write(Writer& w, std::int32_t v) { w.i32(v); }
inline void write(Writer& w, std::int64_t v) { w.i64(v); }
inline void write(Writer& w, double v) { w.f64(v); }
inline void write(Writer& w, std::string_view v) { w.string(v); }
inline void write(Writer& w, const std::string& v) { w.string(v); }
inline void write(Writer& w, const char* v) { w.string(v); }
inline void write(Writer& w, const std::vector<std::uint8_t>& v) { w.bytes(v); }
inline void write(Writer& w, const Encoded& v) { w.raw(v.bytes.data(), v.bytes.size()); }
template <class T>
void write(Writer& w, const std::optional<T>& v) {
  w.boolean(v.has_value());
  if (v) write(w, *v);
}
template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.count(v.size());
  for (const auto& item : v) write(w, item);
}

}  // namespace tamba::ffi::bridge
