#include "tamba-core/install/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tamba::core {

namespace {
constexpr std::uint32_t kBad = 0x110000;
}

std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto len = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(s, i, len, c);
  if (c < 0) {
    at += 1;
    return kBad;
  }
  at = static_cast<std::size_t>(i);
  return static_cast<std::uint32_t>(c);
}

bool uc_white_space(std::uint32_t cp) {
  return cp < kBad && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool uc_alphanumeric(std::uint32_t cp) {
  if (cp >= kBad) return false;
  auto c = static_cast<UChar32>(cp);
  if (u_isUAlphabetic(c)) return true;
  auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view trim_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = begin;
    if (!uc_white_space(next_code_point(text, at))) break;
    begin = at;
  }
  std::size_t end = begin;
  std::size_t at = begin;
  while (at < text.size()) {
    bool ws = uc_white_space(next_code_point(text, at));
    if (!ws) end = at;
  }
  return text.substr(begin, end - begin);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  std::size_t at = 0;
  while (true) {
    auto hole = pattern.find("{}", at);
    if (hole == std::string_view::npos || arg == args.end()) {
      out.append(pattern.substr(at));
      return out;
    }
    out.append(pattern.substr(at, hole - at));
    out.append(*arg++);
    at = hole + 2;
  }
}

}  // namespace tamba::core
