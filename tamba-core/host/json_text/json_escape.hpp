// A JSON string's bytes escaped into room the caller has measured. The
// settings files, the push text and the service records all write their
// strings through these, so the two passes of the records writer (measure,
// then print) and the one-string appender escape alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tamba-core/host/json_text/json_plain.hpp"

namespace tamba::core::json_text {

// How control characters are written inside a string.
enum class JsonEscapes : std::uint8_t {
  short_forms,       // \b \f \n \r \t; the others as \u00XX
  tab_newline_only,  // \t \n \r; \b and \f too as \u00XX
};

// The bytes each byte takes once escaped, and the hex digits. Each file
// that includes this has its own copy (a const array has internal linkage),
// which the per-byte loops reach directly; one shared definition would be
// read through the global offset table of the position-independent build.
constexpr std::array<std::uint8_t, 256> json_escaped_lens(JsonEscapes e) {
  std::array<std::uint8_t, 256> t{};
  for (auto& n : t) n = 1;
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 6;
  for (char c : {'"', '\\', '\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] = 2;
  if (e == JsonEscapes::short_forms) t['\b'] = t['\f'] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kJsonEscapedLenShort =
    json_escaped_lens(JsonEscapes::short_forms);
constexpr std::array<std::uint8_t, 256> kJsonEscapedLenTab =
    json_escaped_lens(JsonEscapes::tab_newline_only);

constexpr char kJsonHexDigits[] = "0123456789abcdef";

template <JsonEscapes E>
constexpr std::uint8_t json_escaped_len(unsigned char c) {
  return E == JsonEscapes::short_forms ? kJsonEscapedLenShort[c] : kJsonEscapedLenTab[c];
}

// The bytes escaping adds to [in, end).
template <JsonEscapes E>
std::size_t json_escapes_len(const char* in, const char* end) {
  std::size_t n = 0;
  for (; in != end; ++in) n += json_escaped_len<E>(static_cast<unsigned char>(*in)) - 1u;
  return n;
}

// "u00XX", the rest of the long form of a control byte's escape.
[[gnu::always_inline]] inline char* json_escape_hex(char* p, unsigned char c) {
  *p++ = 'u';
  *p++ = '0';
  *p++ = '0';
  *p++ = kJsonHexDigits[c >> 4];
  *p++ = kJsonHexDigits[c & 15];
  return p;
}

// Writes the escape of one byte that needs one at `p`; returns the end.
template <JsonEscapes E>
[[gnu::always_inline]] inline char* json_escape_byte(char* p, unsigned char c) {
  *p++ = '\\';
  if (E == JsonEscapes::tab_newline_only && (c == '\b' || c == '\f')) return json_escape_hex(p, c);
  switch (c) {
    case '"':
      *p++ = '"';
      break;
    case '\\':
      *p++ = '\\';
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\t':
      *p++ = 't';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\r':
      *p++ = 'r';
      break;
    default:
      p = json_escape_hex(p, c);
  }
  return p;
}

// Writes [in, end) escaped at `p`, which has room for it; returns the end.
// Inlined whole into the writers' string steps, with the plain byte laid
// out as the straight path: it runs for the few bytes after the
// word-at-a-time scan of every string, and a call there, or the escape
// laid out first, cost the records writer 5 to 10 % of its time.
template <JsonEscapes E>
[[gnu::always_inline]] inline char* json_escape_to(char* p, const char* in, const char* end) {
  for (; in != end; ++in) {
    const auto c = static_cast<unsigned char>(*in);
    if (json_escaped_len<E>(c) == 1) [[likely]] {
      *p++ = static_cast<char>(c);
    } else {
      p = json_escape_byte<E>(p, c);
    }
  }
  return p;
}

}  // namespace tamba::core::json_text
