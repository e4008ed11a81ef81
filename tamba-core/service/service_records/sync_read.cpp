#include "tamba-core/service/service_records/sync_read.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tamba-base/hex.hpp"
#include "tamba-base/text.hpp"
#include "tamba-core/host/json_text/json_plain.hpp"
#include "tamba-core/service/service_records/record_fields.hpp"

namespace tamba::core::service_records {
namespace {

namespace json_plain = json_text::json_plain;

// One member of an entry: where its value goes and whether it must be there.
template <class T>
struct Slot {
  std::string_view key;
  bool required;
  std::string T::*text = nullptr;
  std::int64_t T::*i64 = nullptr;
  std::int32_t T::*i32 = nullptr;
};

template <class T, class V>
constexpr Slot<T> direct(const fields::Field<T, V>& f) {
  Slot<T> out{f.key, f.required};
  if constexpr (std::is_same_v<V, std::string>) {
    out.text = f.member;
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    out.i64 = f.member;
  } else {
    static_assert(std::is_same_v<V, std::int32_t>, "a sync entry holds texts and integers");
    out.i32 = f.member;
  }
  return out;
}

// An entry's declared fields in the form the loop below reads fastest.
template <class T>
constexpr auto kFields =
    std::apply([](const auto&... f) { return std::array<Slot<T>, sizeof...(f)>{direct(f)...}; },
               fields::Record<T>::list);

// A strict scanner over the text: every method returns false for anything
// it does not take, and the caller then gives up on the whole text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() {
    space();
    return p_ == end_;
  }
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // After a member or element: true with `more` set for a comma, true with
  // it cleared for the closing byte.
  bool next(char close, bool& more) {
    space();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      return more = true;
    }
    if (*p_ != close) return false;
    ++p_;
    more = false;
    return true;
  }
  // An empty object or array right after its opening byte.
  bool empty(char close) {
    space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  bool text(std::string& out) {
    if (!take('"')) return false;
    const char* start = p_;
    if (!plain_run()) return false;
    if (*p_ == '"') {
      out.assign(start, p_);
      ++p_;
      return true;
    }
    out.assign(start, p_);
    return escaped_rest(out);
  }
  // A key without escapes, as a view of the text; keys with escapes are
  // left to the general reader.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    if (!plain_run() || *p_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return take(':');
  }

  // An integer in the plain decimal form that reads as a signed 64-bit
  // number; a fraction, an exponent, "-0" or a wider number is left alone.
  bool integer(std::int64_t& out) {
    space();
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    const auto n = p_ - digits;
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) {
      if (v == 0 || v > std::uint64_t(1) << 63) return false;
      out = static_cast<std::int64_t>(0 - v);
      return true;
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }

 private:
  // Moves over bytes that stand for themselves (ASCII and valid UTF-8) up
  // to a quote or a backslash; false at a control byte, bad UTF-8 or the end.
  bool plain_run() {
    for (;;) {
      p_ += json_plain::prefix<true>(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\') return true;
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      std::size_t pos = 0;
      const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
      if (!utf8_next(rest, pos)) return false;
      p_ += pos;
    }
  }
  // The rest of a string from a backslash on, appended to `out`.
  bool escaped_rest(std::string& out) {
    for (;;) {
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      // At a backslash.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t c = 0;
          if (!hex4(c)) return false;
          if (c >= 0xDC00 && c <= 0xDFFF) return false;
          if (c >= 0xD800 && c <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_append(out, c);
          break;
        }
        default:
          return false;
      }
      const char* start = p_;
      if (!plain_run()) return false;
      out.append(start, p_);
    }
  }
  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(p_[i]);
      if (d < 0) return false;
      out = (out << 4) | static_cast<char32_t>(d);
    }
    p_ += 4;
    return true;
  }

  const char* p_;
  const char* end_;
};

// One entry in object form, every declared member at most once, no other.
template <class T, std::size_t N>
bool read_entry(Scanner& in, T& out, const std::array<Slot<T>, N>& fields) {
  if (!in.take('{')) return false;
  unsigned seen = 0;
  std::size_t count = 0;
  bool more = !in.empty('}');
  while (more) {
    std::string_view key;
    if (!in.key(key)) return false;
    // Members come in the written order as a rule: try the next one first.
    std::size_t i = count++;
    if (i >= N || key != fields[i].key) {
      i = 0;
      while (i < N && key != fields[i].key) ++i;
    }
    if (i == N || (seen & (1u << i)) != 0) return false;
    seen |= 1u << i;
    const Slot<T>& f = fields[i];
    if (f.text != nullptr) {
      if (!in.text(out.*(f.text))) return false;
    } else {
      std::int64_t v = 0;
      if (!in.integer(v)) return false;
      if (f.i64 != nullptr) {
        out.*(f.i64) = v;
      } else {
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
          return false;
        out.*(f.i32) = static_cast<std::int32_t>(v);
      }
    }
    if (!in.next('}', more)) return false;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && (seen & (1u << i)) == 0) return false;
  return true;
}

template <class T, std::size_t N>
bool read_entries(Scanner& in, std::vector<T>& out, const std::array<Slot<T>, N>& fields) {
  if (!in.take('[')) return false;
  bool more = !in.empty(']');
  while (more) {
    // Braces build the entry member by member; emplace_back() would first
    // clear all of it.
    T entry{};
    if (!read_entry(in, entry, fields)) return false;
    out.push_back(std::move(entry));
    if (!in.next(']', more)) return false;
  }
  return true;
}

}  // namespace

std::optional<SyncData> sync_data_read_direct(std::string_view text) {
  Scanner in(text);
  SyncData out;
  // A computer takes some 150 bytes of text; growing the list costs moves.
  out.computers.reserve(text.size() / 150);
  if (!in.take('{')) return std::nullopt;
  unsigned seen = 0;
  bool more = !in.empty('}');
  while (more) {
    std::string_view key;
    if (!in.key(key)) return std::nullopt;
    bool ok = false;
    unsigned bit = 1;
    fields::each<SyncData>([&](const auto& f) {
      if (!ok && key == f.key && (seen & bit) == 0) {
        seen |= bit;
        auto& list = out.*f.member;
        ok = read_entries(in, list, kFields<typename std::decay_t<decltype(list)>::value_type>);
      }
      bit <<= 1;
    });
    if (!ok || !in.next('}', more)) return std::nullopt;
  }
  unsigned required = 0, bit = 1;
  fields::each<SyncData>([&](const auto& f) {
    if (f.required) required |= bit;
    bit <<= 1;
  });
  if ((seen & required) != required || !in.at_end()) return std::nullopt;
  return out;
}

}  // namespace tamba::core::service_records
