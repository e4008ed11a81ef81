/*
 * Reads call arguments from a byte buffer and builds replies, with numbers in little-endian order
 * and texts and lists led by a 32-bit count. Reads go through take, which checks the length and
 * moves the position; input that does not fit throws Abort. Writes go through raw, which grows the
 * block as needed until release hands it over. Nothing in the bytes names a value's type, so both
 * sides must keep the same order.
 */
#include "tamba-ffi/bridge/codec.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tamba::ffi::bridge {

namespace {
constexpr std::size_t kMaxCount = std::numeric_limits<std::int32_t>::max();
}  // namespace

bool valid_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      // A byte with its top bit set shows up in the mask; memcpy allows an unaligned address.
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // Lead bytes C0 and C1 are left out, since they could only encode ASCII in two bytes; the
    // raised `lo` for E0 and F0 refuses overlong forms in the same way.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

const std::uint8_t* Reader::take(std::size_t n) {
  if (size_ - pos_ < n) {
    const std::size_t at = pos_;
    // A failed read uses up the rest, so no later read can continue in the middle of a value.
    pos_ = size_;
    throw Abort("short argument buffer: needed " + std::to_string(n) + " bytes at position " +
                std::to_string(at) + ", " + std::to_string(size_ - at) + " left");
  }
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::uint64_t Reader::little(std::size_t n) {
  const std::uint8_t* p = take(n);
  std::uint64_t v = 0;
  // Starts with the last byte, the highest: 2C 01 gives 1, then 1 * 256 + 44 = 300.
  for (std::size_t k = n; k-- > 0;) v = (v << 8) | p[k];
  return v;
}

std::size_t Reader::count(std::size_t min_item_size) {
  const std::size_t at = pos_;
  const std::int32_t n = i32();
  if (n < 0)
    throw Abort("negative count " + std::to_string(n) + " at position " + std::to_string(at));
  // Checked before a caller reserves memory: with 40 bytes left and items of at least 4, a count
  // of 11 is refused. `min_item_size` must not be 0.
  if (static_cast<std::size_t>(n) > remaining() / min_item_size) {
    throw Abort("count " + std::to_string(n) + " at position " + std::to_string(at) +
                " exceeds the " + std::to_string(remaining()) + " bytes left");
  }
  return static_cast<std::size_t>(n);
}

std::vector<std::uint8_t> Reader::bytes() {
  const std::size_t n = count();
  const std::uint8_t* p = take(n);
  return std::vector<std::uint8_t>(p, p + n);
}

std::string Reader::string() {
  const std::size_t at = pos_;
  const std::size_t n = count();
  const std::uint8_t* p = take(n);
  if (!valid_utf8(p, n)) {
    throw Abort("string at position " + std::to_string(at) + " is not valid UTF-8");
  }
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::optional<std::string> Reader::optional_string() {
  if (!boolean()) return std::nullopt;
  return string();
}

std::vector<std::string> Reader::strings() {
  // Each text takes at least the 4 bytes of its own count.
  const std::size_t n = count(4);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.push_back(string());
  return out;
}

std::int32_t Reader::tag(std::uint32_t variants, std::string_view prefix) {
  const std::int32_t t = i32();
  if (static_cast<std::uint32_t>(t) >= variants) {
    throw Abort(std::string(prefix) + std::to_string(t));
  }
  return t;
}

void Reader::finish() const {
  if (pos_ != end_) {
    throw Abort("assertion `left == right` failed: arguments must be read exactly\n  left: " +
                std::to_string(pos_) + "\n right: " + std::to_string(end_));
  }
}

Writer::Writer(Writer&& other) noexcept : data_(other.data_), size_(other.size_), cap_(other.cap_) {
  // Emptied so that the block is freed once, by its new owner.
  other.data_ = nullptr;
  other.size_ = other.cap_ = 0;
}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    cap_ = other.cap_;
    other.data_ = nullptr;
    other.size_ = other.cap_ = 0;
  }
  return *this;
}

Writer::~Writer() { std::free(data_); }

void Writer::grow(std::size_t need) {
  // Doubles from 64 until the need fits: 300 gives 512.
  std::size_t cap = cap_ < 64 ? 64 : cap_;
  while (cap < need) cap *= 2;
  auto* p = static_cast<std::uint8_t*>(std::realloc(data_, cap));
  if (!p) std::abort();  // out of memory ends the process
  data_ = p;
  cap_ = cap;
}

void Writer::raw(const void* src, std::size_t n) {
  // An empty source may have a null pointer, which memcpy must not get even for 0 bytes.
  if (n == 0) return;
  if (cap_ - size_ < n) grow(size_ + n);
  std::memcpy(data_ + size_, src, n);
  size_ += n;
}

void Writer::little(std::uint64_t v, std::size_t n) {
  // `n` must be at most 8, the size of this array; the lowest byte goes first.
  std::uint8_t b[8];
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(v >> (8 * k));
  raw(b, n);
}

void Writer::f64(double v) { little(std::bit_cast<std::uint64_t>(v), 8); }

void Writer::count(std::size_t n) {
  if (n > kMaxCount) {
    throw Abort("reply value of " + std::to_string(n) + " elements exceeds the count limit " +
                std::to_string(kMaxCount));
  }
  i32(static_cast<std::int32_t>(n));
}

void Writer::bytes(std::span<const std::uint8_t> v) {
  count(v.size());
  raw(v.data(), v.size());
}

void Writer::string(std::string_view v) {
  count(v.size());
  raw(v.data(), v.size());
}

void Writer::strings(const std::vector<std::string>& v) {
  count(v.size());
  for (const auto& s : v) string(s);
}

void Writer::optional_string(const std::optional<std::string>& v) {
  boolean(v.has_value());
  if (v) string(*v);
}

// The block comes from realloc and passes to the caller, who must free it with std::free; the
// Writer is left empty. If nothing was ever written, the result is null and the size 0.
std::uint8_t* Writer::release(std::size_t& size) noexcept {
  size = size_;
  std::uint8_t* p = data_;
  // Asks for at least 1 byte, since realloc with size 0 may free the block.
  if (p && cap_ != size_) {
    // Shrinking in place; the block stays where it is on failure.
    if (auto* q = static_cast<std::uint8_t*>(std::realloc(p, size_ ? size_ : 1))) p = q;
  }
  data_ = nullptr;
  size_ = cap_ = 0;
  return p;
}

// The cut stays below the limit that count checks, so reporting a failure does not itself throw
// because of its length.
Writer aborted_reply(std::string_view text) {
  Writer w(Action::aborted);
  // A failure text too long for a count is cut rather than lost.
  w.string(text.substr(0, kMaxCount - 16));
  return w;
}

}  // namespace tamba::ffi::bridge
