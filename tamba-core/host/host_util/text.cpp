#include "tamba-core/host/host_util/text.hpp"

#include <unicode/uchar.h>

namespace tamba::core::host_util {

namespace {
constexpr std::uint32_t kBad = 0x110000;
}

std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto cp = utf8_next(text, at);
  return cp ? static_cast<std::uint32_t>(*cp) : kBad;
}

bool uc_white_space(std::uint32_t cp) {
  return cp < kBad && is_unicode_space(static_cast<char32_t>(cp));
}

bool uc_alphanumeric(std::uint32_t cp) {
  if (cp >= kBad) return false;
  auto c = static_cast<UChar32>(cp);
  if (u_isUAlphabetic(c)) return true;
  auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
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

}  // namespace tamba::core::host_util
