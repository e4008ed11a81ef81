/*
 * Decodes, checks, repairs and trims UTF-8 text. Validation, lossy repair and trimming all rest on
 * the single-step decoder, so they agree on what counts as a valid sequence. The decoder moves
 * forward even on bad input, which is what lets the loops over it end.
 */
#include "tamba-base/text.hpp"

namespace tamba {

bool is_unicode_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `pos` must be below s.size(), because the first byte is read unchecked. For E2 82 AC the lead
// byte leaves 2, then each following byte adds six bits: 0x82, then 0x20AC.
std::optional<char32_t> utf8_next(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
  // past U+10FFFF are no scalar values either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return c;
}

bool utf8_valid(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!utf8_next(s, pos)) return false;
  }
  return true;
}

// Expects a scalar value; the range is not checked here. U+FFFD takes the three-byte arm and
// becomes EF BF BD.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (utf8_next(s, pos)) {
      out.append(s.substr(start, pos - start));
    } else {
      // One replacement per failed byte, not per broken sequence: a text ending in the cut
      // sequence E2 82 gains two of them.
      utf8_append(out, 0xFFFD);
    }
  }
  return out;
}

std::string_view trim_space(std::string_view s) noexcept {
  // Leading: decode forward.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto c = utf8_next(s, next);
    if (!c || !is_unicode_space(*c)) break;
    begin = next;
  }
  // Trailing: step back over one scalar value at a time.
  std::size_t end = s.size();
  // Steps back over at most three continuation bytes to find where the last character starts. The
  // loop stops at `begin`, so an all-blank text gives an empty view.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    std::size_t next = start;
    auto c = utf8_next(s, next);
    // The decoded character must end exactly at `end`. With a space followed by a stray 0x80,
    // decoding stops one byte short, so both bytes are kept.
    if (!c || next != end || !is_unicode_space(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Bytes of multi-byte characters lie outside A-Z, so UTF-8 text stays intact.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace tamba
