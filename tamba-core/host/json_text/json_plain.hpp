// How far a JSON string's bytes stand for themselves: the writers and the
// direct sync reader look for the first quote, backslash or control
// byte (and the reader also for a byte of a multi-byte sequence, which it
// checks as UTF-8) sixteen bytes at a time where the processor has the
// instructions, eight otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamba::core::json_text {
namespace json_plain {

// Maybe such a byte in the word (never a miss; a false alarm only makes the
// caller look at the bytes one by one).
template <bool kHigh>
inline bool maybe_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t low = (w - ones * 0x20) & ~w;
  return ((kHigh ? (w | low) : low) & highs) != 0 || zero_byte(w ^ (ones * '"')) != 0 ||
         zero_byte(w ^ (ones * '\\')) != 0;
}

// The length of a run from `in` with none of those bytes; the byte after it
// may still be a plain one, for the caller to look at.
template <bool kHigh>
inline std::size_t prefix(const char* in, const char* end) {
  const char* p = in;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte at most 0x1F is its own unsigned minimum with 0x1F.
    __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, control), v),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (kHigh) hit = _mm_or_si128(hit, v);  // the top bit of every byte
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0)
      return static_cast<std::size_t>(p - in) +
             static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (maybe_special<kHigh>(word)) break;
    p += 8;
  }
  return static_cast<std::size_t>(p - in);
}

}  // namespace json_plain
}  // namespace tamba::core::json_text
