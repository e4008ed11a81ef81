// Reader and writer primitives shared by all generated messages. Readers
// return false on failure with the error left in the Reader; each field
// level on the way out adds its (message, field) pair.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamba-proto/wire/bytes.hpp"
#include "tamba-proto/wire/error.hpp"

#if defined(__GNUC__)
#define TAMBA_WIRE_LIKELY(x) __builtin_expect(!!(x), 1)
#define TAMBA_WIRE_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define TAMBA_WIRE_COLD __attribute__((cold, noinline))
#else
#define TAMBA_WIRE_LIKELY(x) (x)
#define TAMBA_WIRE_UNLIKELY(x) (x)
#define TAMBA_WIRE_COLD
#endif

namespace tamba::proto::wire {

inline constexpr uint32_t kVarint = 0;
inline constexpr uint32_t kSixtyFourBit = 1;
inline constexpr uint32_t kLengthDelimited = 2;
inline constexpr uint32_t kStartGroup = 3;
inline constexpr uint32_t kEndGroup = 4;
inline constexpr uint32_t kThirtyTwoBit = 5;

// Every decode entry starts with this many nesting levels.
inline constexpr uint32_t kRecursionLimit = 100;

using StringMap = std::unordered_map<std::string, std::string>;

// A cursor over one contiguous input. With an owner, bytes fields become
// views sharing it (frames); without, they are copied (byte slices).
struct Reader {
  Reader(const uint8_t* begin, const uint8_t* stop,
         const std::shared_ptr<const void>* shared = nullptr)
      : pos(begin), end(stop), owner(shared) {}

  const uint8_t* pos;
  const uint8_t* end;
  const std::shared_ptr<const void>* owner;
  std::unique_ptr<WireDecodeError> error;

  size_t remaining() const noexcept { return static_cast<size_t>(end - pos); }
};

// Failure helpers: record the error and return false.
TAMBA_WIRE_COLD bool fail(Reader& r, WireDecodeError::Kind kind, uint64_t value = 0);
TAMBA_WIRE_COLD bool fail_mismatch(Reader& r, uint32_t actual, uint32_t expected);
// Adds a (message, field) pair to the error in flight; returns false.
TAMBA_WIRE_COLD bool context(Reader& r, std::string_view message, std::string_view field);
// A broken internal rule: stops the program with the given text and tag.
[[noreturn]] TAMBA_WIRE_COLD void unreachable(const char* what, uint32_t tag);

bool read_varint_slow(Reader& r, uint64_t& out);

inline bool read_varint(Reader& r, uint64_t& out) {
  if (TAMBA_WIRE_LIKELY(r.pos < r.end) && *r.pos < 0x80) {
    out = *r.pos++;
    return true;
  }
  // Two bytes (lengths and numbers up to 16383) without the loop.
  if (TAMBA_WIRE_LIKELY(r.end - r.pos >= 2) && r.pos[1] < 0x80) {
    out = uint64_t(r.pos[0] & 0x7f) | uint64_t(r.pos[1]) << 7;
    r.pos += 2;
    return true;
  }
  return read_varint_slow(r, out);
}

bool read_key_slow(Reader& r, uint32_t& tag, uint32_t& wire_type);

// Key checks in order: the varint, above 32 bits, wire type 6/7, tag 0.
inline bool read_key(Reader& r, uint32_t& tag, uint32_t& wire_type) {
  if (TAMBA_WIRE_LIKELY(r.pos < r.end)) {
    uint8_t b = *r.pos;
    if (b < 0x80 && (b & 7) < 6 && b >= 8) {
      ++r.pos;
      tag = b >> 3;
      wire_type = b & 7;
      return true;
    }
    // Tags 16 to 2047 take two bytes.
    if (r.end - r.pos >= 2 && r.pos[1] < 0x80) {
      const uint32_t key = uint32_t(b & 0x7f) | uint32_t(r.pos[1]) << 7;
      if ((key & 7) < 6 && key >= 8) {
        r.pos += 2;
        tag = key >> 3;
        wire_type = key & 7;
        return true;
      }
    }
  }
  return read_key_slow(r, tag, wire_type);
}

bool skip_field(Reader& r, uint32_t wire_type, uint32_t tag, uint32_t budget);

// Reads a length prefix and checks it against the whole remaining input.
inline bool read_length(Reader& r, uint64_t& len) {
  if (!read_varint(r, len)) return false;
  if (TAMBA_WIRE_UNLIKELY(len > r.remaining()))
    return fail(r, WireDecodeError::Kind::BufferUnderflow);
  return true;
}

inline bool read_bool(Reader& r, uint32_t wt, bool& out) {
  if (TAMBA_WIRE_UNLIKELY(wt != kVarint)) return fail_mismatch(r, wt, kVarint);
  uint64_t v;
  if (!read_varint(r, v)) return false;
  out = v != 0;
  return true;
}

template <class T>
inline bool read_varint32(Reader& r, uint32_t wt, T& out) {
  if (TAMBA_WIRE_UNLIKELY(wt != kVarint)) return fail_mismatch(r, wt, kVarint);
  uint64_t v;
  if (!read_varint(r, v)) return false;
  out = static_cast<T>(static_cast<uint32_t>(v));
  return true;
}

template <class T>
inline bool read_varint64(Reader& r, uint32_t wt, T& out) {
  if (TAMBA_WIRE_UNLIKELY(wt != kVarint)) return fail_mismatch(r, wt, kVarint);
  uint64_t v;
  if (!read_varint(r, v)) return false;
  out = static_cast<T>(v);
  return true;
}

inline bool read_float(Reader& r, uint32_t wt, float& out) {
  if (TAMBA_WIRE_UNLIKELY(wt != kThirtyTwoBit)) return fail_mismatch(r, wt, kThirtyTwoBit);
  if (TAMBA_WIRE_UNLIKELY(r.remaining() < 4))
    return fail(r, WireDecodeError::Kind::BufferUnderflow);
  uint32_t bits = uint32_t(r.pos[0]) | uint32_t(r.pos[1]) << 8 | uint32_t(r.pos[2]) << 16 |
                  uint32_t(r.pos[3]) << 24;
  r.pos += 4;
  out = std::bit_cast<float>(bits);
  return true;
}

// Strict UTF-8 (RFC 3629): no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) noexcept;

// Up to 16 bytes all ASCII, in at most two loads each way; anything longer
// or not ASCII is left to valid_utf8.
inline bool short_ascii(const uint8_t* p, size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) return false;
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return ((a | b) & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  uint32_t all = 0;
  for (size_t i = 0; i < n; ++i) all |= p[i];
  return all < 0x80;
}

inline bool read_string(Reader& r, uint32_t wt, std::string& out) {
  if (TAMBA_WIRE_UNLIKELY(wt != kLengthDelimited)) return fail_mismatch(r, wt, kLengthDelimited);
  uint64_t len;
  if (!read_length(r, len)) return false;
  const uint8_t* p = r.pos;
  r.pos += len;
  if (TAMBA_WIRE_UNLIKELY(!short_ascii(p, len) && !valid_utf8(p, len))) {
    out.clear();
    return fail(r, WireDecodeError::Kind::InvalidString);
  }
  out.assign(reinterpret_cast<const char*>(p), len);
  return true;
}

inline bool read_bytes(Reader& r, uint32_t wt, Bytes& out) {
  if (TAMBA_WIRE_UNLIKELY(wt != kLengthDelimited)) return fail_mismatch(r, wt, kLengthDelimited);
  uint64_t len;
  if (!read_length(r, len)) return false;
  const uint8_t* p = r.pos;
  r.pos += len;
  if (len == 0) {
    out = Bytes();
  } else if (r.owner) {
    out = Bytes(*r.owner, p, len);
  } else {
    out = Bytes::copy(p, len);
  }
  return true;
}

// A single varint or a packed run; both may be mixed in one message.
bool read_repeated_uint32(Reader& r, uint32_t wt, std::vector<uint32_t>& out);

// One entry of a map<string, string> field.
bool read_map_entry(Reader& r, uint32_t wt, uint32_t budget, StringMap& out);

// Reads the fields of a nested body into `m` with the given budget.
template <class M>
inline bool read_body(Reader& r, M& m, uint32_t budget) {
  uint64_t len;
  if (!read_length(r, len)) return false;
  const uint8_t* body_end = r.pos + len;
  while (r.pos < body_end) {
    uint32_t tag, wt;
    if (!read_key(r, tag, wt)) return false;
    if (!merge_field(m, tag, wt, r, budget)) return false;
  }
  if (TAMBA_WIRE_UNLIKELY(r.pos != body_end))
    return fail(r, WireDecodeError::Kind::DelimitedLengthExceeded);
  return true;
}

// One occurrence of a message-typed field, merged into `m`.
template <class M>
inline bool read_nested(Reader& r, uint32_t wt, M& m, uint32_t budget) {
  if (TAMBA_WIRE_UNLIKELY(wt != kLengthDelimited)) return fail_mismatch(r, wt, kLengthDelimited);
  if (TAMBA_WIRE_UNLIKELY(budget == 0)) return fail(r, WireDecodeError::Kind::RecursionLimit);
  return read_body(r, m, budget - 1);
}

// How many length-delimited occurrences of field `tag` follow back to back
// from `r.pos` (at the first one's length); a count, nothing is checked.
size_t count_run(const Reader& r, uint32_t tag) noexcept;

// One occurrence of a repeated message field: a new element, kept only when
// it was read whole. A full vector grows to hold the whole run of elements
// that follows (at least doubling), so large elements move once at most.
template <class M>
inline bool read_repeated_nested(Reader& r, uint32_t wt, std::vector<M>& out, uint32_t budget,
                                 uint32_t tag) {
  if (TAMBA_WIRE_UNLIKELY(wt != kLengthDelimited)) return fail_mismatch(r, wt, kLengthDelimited);
  if (out.size() == out.capacity())
    out.reserve(std::max(out.size() + count_run(r, tag), 2 * out.capacity()));
  M& element = out.emplace_back();
  if (!read_nested(r, wt, element, budget)) {
    out.pop_back();
    return false;
  }
  return true;
}

// The top-level loop over a whole input.
template <class M>
inline bool read_message(Reader& r, M& m, uint32_t budget) {
  while (r.pos < r.end) {
    uint32_t tag, wt;
    if (!read_key(r, tag, wt)) return false;
    if (!merge_field(m, tag, wt, r, budget)) return false;
  }
  return true;
}

// ---- sizes ----

inline constexpr size_t varint_len(uint64_t v) noexcept {
  unsigned h = 63u - static_cast<unsigned>(std::countl_zero(v | 1));
  return (h * 9 + 73) / 64;
}
inline constexpr size_t int32_len(int32_t v) noexcept {
  return varint_len(static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline constexpr size_t key_len(uint32_t tag) noexcept { return varint_len(uint64_t(tag) << 3); }
inline size_t delimited_len(size_t n) noexcept { return varint_len(n) + n; }

// Sum over a list of strings or byte sequences of length + varint size.
template <class List>
inline size_t len_delimited_bodies_len(const List& list) noexcept {
  size_t n = 0;
  for (const auto& e : list) n += delimited_len(e.size());
  return n;
}

inline size_t packed_varint32_body_len(const std::vector<uint32_t>& list) noexcept {
  size_t n = 0;
  for (uint32_t v : list) n += varint_len(v);
  return n;
}

// The sizes of nested messages, noted in the order the writer meets them,
// so that each level's size is computed once per encode. A default Sizes
// only sums; a recording one keeps the first sizes inline.
class Sizes {
 public:
  Sizes() = default;
  struct Record {};
  explicit Sizes(Record) noexcept : record_(true) {}
  Sizes(const Sizes&) = delete;
  Sizes& operator=(const Sizes&) = delete;

  size_t reserve() {
    if (!record_) return 0;
    if (count_ >= kInline) more_.push_back(0);
    return count_++;
  }
  void set(size_t at, size_t n) noexcept {
    if (!record_) return;
    if (at < kInline) {
      inline_[at] = n;
    } else {
      more_[at - kInline] = n;
    }
  }
  size_t take() noexcept {
    size_t at = next_++;
    return at < kInline ? inline_[at] : more_[at - kInline];
  }

 private:
  static constexpr size_t kInline = 128;
  bool record_ = false;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t inline_[kInline];
  std::vector<size_t> more_;
};

// A nested message's body size, noted for the writer.
template <class M>
inline size_t nested_len(const M& m, Sizes& s) {
  size_t at = s.reserve();
  size_t n = encoded_len(m, s);
  s.set(at, n);
  return n;
}

template <class M>
inline size_t nested_bodies_len(const std::vector<M>& list, Sizes& s) {
  size_t n = 0;
  for (const auto& e : list) n += delimited_len(nested_len(e, s));
  return n;
}

size_t map_field_len(uint32_t tag, const StringMap& map) noexcept;

// ---- writing; callers have made room for exactly encoded_len bytes ----

inline uint8_t* write_varint(uint64_t v, uint8_t* p) noexcept {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Large byte runs left out of an encoding: their room is skipped and noted
// instead of filled, for a writer that takes the bytes from where they lie
// (a sealer gathering its plaintext). Active for the writes of one thread
// while a `SkipLarge` scope is open; once `kMax` are noted the rest are
// copied as usual.
struct Skipped {
  static constexpr size_t kMinLen = 4096;
  static constexpr size_t kMax = 8;
  struct Run {
    size_t at;  // offset in the encoding
    const uint8_t* data;
    size_t len;
  };
  const uint8_t* base = nullptr;  // where the encoding starts
  Run runs[kMax] = {};
  size_t count = 0;
};

inline Skipped*& skipped_sink() noexcept {
  thread_local Skipped* sink = nullptr;
  return sink;
}

class SkipLarge {
 public:
  SkipLarge(Skipped& into, const uint8_t* base) noexcept : prev_(skipped_sink()) {
    into.base = base;
    into.count = 0;
    skipped_sink() = &into;
  }
  ~SkipLarge() { skipped_sink() = prev_; }
  SkipLarge(const SkipLarge&) = delete;
  SkipLarge& operator=(const SkipLarge&) = delete;

 private:
  Skipped* prev_;
};

inline uint8_t* write_raw(const void* data, size_t n, uint8_t* p) noexcept {
  if (n >= Skipped::kMinLen) {
    Skipped* s = skipped_sink();
    if (s != nullptr && s->count < Skipped::kMax) {
      s->runs[s->count++] = {static_cast<size_t>(p - s->base), static_cast<const uint8_t*>(data),
                             n};
      return p + n;
    }
  }
  if (n) std::memcpy(p, data, n);
  return p + n;
}

inline uint8_t* write_delimited(const void* data, size_t n, uint8_t* p) noexcept {
  return write_raw(data, n, write_varint(n, p));
}

inline uint8_t* write_float(float v, uint8_t* p) noexcept {
  uint32_t bits = std::bit_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(bits);
  p[1] = static_cast<uint8_t>(bits >> 8);
  p[2] = static_cast<uint8_t>(bits >> 16);
  p[3] = static_cast<uint8_t>(bits >> 24);
  return p + 4;
}

inline uint8_t* write_packed_uint32(const std::vector<uint32_t>& list, uint8_t* p) noexcept {
  p = write_varint(packed_varint32_body_len(list), p);
  for (uint32_t v : list) p = write_varint(v, p);
  return p;
}

// `key` is the field key already encoded (1 or 2 bytes).
uint8_t* write_map(const uint8_t* key, size_t key_size, const StringMap& map, uint8_t* p) noexcept;

template <class M>
inline uint8_t* write_nested(const M& m, uint8_t* p, Sizes& s) {
  p = write_varint(s.take(), p);
  return write_fields(m, p, s);
}

// Writes exactly encoded_len(m) bytes, sizing every level once.
template <class M>
inline uint8_t* write_whole(const M& m, uint8_t* p) {
  Sizes s{Sizes::Record{}};
  encoded_len(m, s);
  return write_fields(m, p, s);
}

// Floats equal as values, every NaN equal to every NaN: a decoded NaN
// must compare equal to the value that was written.
inline bool same_float(float a, float b) noexcept { return a == b || (a != a && b != b); }

}  // namespace tamba::proto::wire
