#include "tamba-base/clip.hpp"

#include "tamba-base/text.hpp"

namespace tamba {

std::string_view trim_ascii(std::string_view s, std::string_view chars) noexcept {
  const auto begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string name_clip64(std::string_view name) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < name.size() && count < 64) {
    utf8_next(name, pos);
    ++count;
  }
  return std::string(trim_space(name.substr(0, pos)));
}

}  // namespace tamba
