// A test-side encoder and field filler. Each record's row lists its fields
// with the codec types of the published tables; the filler gives every field
// its own sentinel value and writes what the user interface expects to read,
// with an encoder of its own.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tamba::records_test {

using Bytes = std::vector<std::uint8_t>;

struct Enc {
  Bytes b;
  Enc& le(std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  Enc& str(std::string_view s) {
    le(s.size(), 4);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Enc& count(std::uint32_t n) { return le(n, 4); }
  Enc& flag(bool v) { return le(v ? 1 : 0, 1); }
  Enc& cat(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// Each filler takes only a member of its own codec type, so a row is a
// transcription of the types too: a signed field declared unsigned (same
// bytes on the wire) fails to compile.
class Fill {
 public:
  // Flags take bit `flag_bit` of their field number. One pass per bit gives
  // every two flags of a record different values in at least one pass.
  explicit Fill(int flag_bit = 0) : flag_bit_(flag_bit) {}

  Enc e;

  // Field values handed out so far.
  int fields() const { return k_; }

  template <class M>
  void str(M& m) {
    static_assert(std::is_same_v<M, std::string>);
    // Lengths differ from field to field, and some carry multi-byte text.
    const int k = ++k_;
    std::string v = "f" + std::to_string(k) + std::string(k % 4, '.');
    if (k % 3 == 0) v += "\xC3\xA9";
    m = v;
    e.str(v);
  }
  template <class M>
  void bytes(M& m) {
    static_assert(std::is_same_v<M, Bytes>);
    const Bytes v{static_cast<std::uint8_t>(++k_), 0x00, 0xFF, 0x80};
    m = v;
    e.count(4).cat(v);
  }
  template <class M>
  void flag(M& m) {
    static_assert(std::is_same_v<M, bool>);
    const bool v = ((++k_ >> flag_bit_) & 1) == 1;
    m = v;
    e.flag(v);
  }
  template <class M>
  void u8(M& m) {
    static_assert(std::is_same_v<M, std::uint8_t>);
    const auto v = static_cast<std::uint8_t>(0x80 | (++k_ & 0x7F));
    m = v;
    e.le(v, 1);
  }
  template <class M>
  void u16(M& m) {
    static_assert(std::is_same_v<M, std::uint16_t>);
    const auto v = static_cast<std::uint16_t>(0x8000 | ((++k_ & 0xFF) << 4) | 0x3);
    m = v;
    e.le(v, 2);
  }
  template <class M>
  void u32(M& m) {
    static_assert(std::is_same_v<M, std::uint32_t>);
    const std::uint32_t v = 0x80000000u | (static_cast<std::uint32_t>(++k_) << 8) | 0x11u;
    m = v;
    e.le(v, 4);
  }
  template <class M>
  void u64(M& m) {
    static_assert(std::is_same_v<M, std::uint64_t>);
    const std::uint64_t v =
        0x8000000000000000ull | (static_cast<std::uint64_t>(++k_) << 32) | 0x22u;
    m = v;
    e.le(v, 8);
  }
  template <class M>
  void i32(M& m) {
    static_assert(std::is_same_v<M, std::int32_t>);
    const std::int32_t v = -1000 * ++k_ - 3;
    m = v;
    e.le(static_cast<std::uint32_t>(v), 4);
  }
  template <class M>
  void i64(M& m) {
    static_assert(std::is_same_v<M, std::int64_t>);
    const std::int64_t v = -(static_cast<std::int64_t>(++k_) << 33) - 5;
    m = v;
    e.le(static_cast<std::uint64_t>(v), 8);
  }
  template <class M>
  void f64(M& m) {
    static_assert(std::is_same_v<M, double>);
    const double v = ++k_ + 0.375;
    m = v;
    e.le(std::bit_cast<std::uint64_t>(v), 8);
  }
  // An enumeration tag: a signed 32-bit number.
  template <class M>
  void tag(M& m) {
    static_assert(std::is_same_v<M, std::int32_t>);
    const std::int32_t v = ++k_;
    m = v;
    e.le(static_cast<std::uint32_t>(v), 4);
  }
  template <class M>
  void strs(M& m) {
    static_assert(std::is_same_v<M, std::vector<std::string>>);
    m.clear();
    e.count(3);
    for (int k = 0; k < 3; ++k) str(m.emplace_back());
  }
  template <class M>
  void optstrs(M& m) {
    static_assert(std::is_same_v<M, std::optional<std::vector<std::string>>>);
    e.flag(true);
    str_list(m.emplace());
  }
  template <class R, class F>
  void rec(R& m, F fill) {
    fill(*this, m);
  }
  // Lists of records carry two items, so that an item's end is checked too.
  template <class R, class F>
  void list(std::vector<R>& m, F fill) {
    m.assign(2, R{});
    e.count(2);
    for (auto& item : m) fill(*this, item);
  }
  template <class R, class F>
  void opt(std::optional<R>& m, F fill) {
    e.flag(true);
    fill(*this, m.emplace());
  }

 private:
  template <class M>
  void str_list(M& m) {
    strs(m);
  }
  int flag_bit_;
  int k_ = 0;
};

}  // namespace tamba::records_test
