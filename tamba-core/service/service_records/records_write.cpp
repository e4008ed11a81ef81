// The record writers: compact JSON, byte for byte what Boost.JSON's
// serializer prints for the same members. Each record's layout is written
// once and run twice: first summing its lengths as if nothing needed an
// escape, then printing into a buffer of that length, which a text with
// escapes grows by exactly what they add. A 64 KiB sync record costs one
// allocation, one look at each byte and no tree of values.
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tamba-core/host/json_text/json_escape.hpp"
#include "tamba-core/service/service_records/record_fields.hpp"
#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::service_records {
namespace {

namespace json_plain = json_text::json_plain;
using json_text::json_escape_to;
using json_text::json_escapes_len;
using json_text::JsonEscapes;

// The escapes Boost.JSON's serializer writes.
constexpr auto kEscapes = JsonEscapes::short_forms;

// The longest decimal int64, sign included.
constexpr std::size_t kMaxDigits = 20;

constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t v = 1;
  for (auto& p : t) p = v, v *= 10;
  return t;
}();

std::size_t decimal_len(std::int64_t v) {
  const std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // About log10 from the bit length, then one comparison.
  const auto bits = static_cast<std::size_t>(64 - std::countl_zero(u | 1));
  const std::size_t t = (bits * 1233) >> 12;
  return (v < 0 ? 1 : 0) + t + (u >= kPowersOfTen[t] || u == 0 ? 1 : 0);
}

// First pass: the length with every text as it is.
class Measure {
 public:
  void text(std::string_view s) { n_ += s.size() + 2; }
  void number(std::int64_t v) { n_ += decimal_len(v); }
  void key(std::string_view k, bool first) { n_ += k.size() + (first ? 3 : 4); }
  void put(char) { ++n_; }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Second pass: prints into the room the first pass measured, at `at` of
// `buffer` (a std::string or a byte vector).
template <class Buffer>
class Print {
 public:
  Print(Buffer& buffer, std::size_t at) : buffer_(buffer), p_(base() + at) {}
  // Each step works on a local copy of the position: a byte stored
  // through it could otherwise be the position itself, reloaded each time.
  void text(std::string_view s) {
    const char* end = s.data() + s.size();
    const std::size_t plain = json_plain::prefix<false>(s.data(), end);
    if (plain != s.size()) grow(json_escapes_len<kEscapes>(s.data() + plain, end));
    char* p = p_;
    *p++ = '"';
    std::memcpy(p, s.data(), plain);
    p = json_escape_to<kEscapes>(p + plain, s.data() + plain, end);
    *p++ = '"';
    p_ = p;
  }
  void number(std::int64_t v) { p_ = std::to_chars(p_, p_ + kMaxDigits, v).ptr; }
  void key(std::string_view k, bool first) {
    char* p = p_;
    if (!first) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());  // keys are plain words
    p += k.size();
    *p++ = '"';
    *p++ = ':';
    p_ = p;
  }
  void put(char c) { *p_++ = c; }
  std::size_t at() { return static_cast<std::size_t>(p_ - base()); }

 private:
  char* base() { return reinterpret_cast<char*>(buffer_.data()); }
  void grow(std::size_t n) {
    if (n == 0) return;
    const std::size_t used = at();
    buffer_.resize(buffer_.size() + n);
    p_ = base() + used;
  }
  Buffer& buffer_;
  char* p_;
};

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// A value by its type; records by their declared fields, in order.
template <class Out, class V>
void write(Out& out, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    out.text(v);
  } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::int32_t>) {
    out.number(v);
  } else if constexpr (kIsVector<V>) {
    out.put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.put(',');
      write(out, v[i]);
    }
    out.put(']');
  } else {
    static_assert(fields::Described<V>, "no JSON form for this type");
    out.put('{');
    bool first = true;
    fields::each<V>([&](const auto& f) {
      out.key(f.key, std::exchange(first, false));
      write(out, v.*f.member);
    });
    out.put('}');
  }
}

// Appends the value's text and then `spare` bytes to `out`; where the text starts.
template <class T, class Buffer>
std::size_t append(const T& value, Buffer& out, std::size_t spare) {
  Measure m;
  write(m, value);
  const std::size_t at = out.size();
  out.resize(at + m.size() + spare);
  Print p(out, at);
  write(p, value);
  // The passes share every layout; a difference would be a broken writer.
  if (p.at() + spare != out.size()) std::abort();
  return at;
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  append(value, out, 0);
  return out;
}

}  // namespace

std::string sync_data_to_json(const SyncData& data) { return to_json(data); }

std::span<std::uint8_t> sync_data_to_json_append(const SyncData& data,
                                                 std::vector<std::uint8_t>& out,
                                                 std::size_t spare) {
  const std::size_t at = append(data, out, spare);
  return {out.data() + at, out.size() - at - spare};
}

std::string device_names_to_json(const std::vector<DeviceName>& names) { return to_json(names); }
std::string removed_list_to_json(const std::vector<Removed>& list) { return to_json(list); }
std::string string_list_to_json(const std::vector<std::string>& list) { return to_json(list); }
std::string removed_to_json(const Removed& removed) { return to_json(removed); }

}  // namespace tamba::core::service_records
