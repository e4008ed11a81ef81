/*
 * Folds untrusted notification text into one bounded line in a single pass over its characters.
 */
#include "tamba-term/notify.hpp"

#include "tamba-base/text.hpp"

namespace tamba::term {

namespace {

bool is_break(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c); }

}  // namespace

std::string notify_text_clean(std::string_view text, std::size_t limit) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  bool cut = false;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(valid, pos).value_or(0xFFFD);
    if (is_break(c)) {
      // A break is only remembered, so leading and trailing ones leave no space.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      if (chars == limit) {
        cut = true;
        break;
      }
      out.push_back(' ');
      ++chars;
      gap = false;
    }
    // The joining space counts too: "ab cd" with limit 3 becomes "ab " plus the ellipsis.
    if (chars == limit) {
      cut = true;
      break;
    }
    out.append(valid, start, pos - start);
    ++chars;
  }
  if (cut) out += "\u2026";
  return out;
}

}  // namespace tamba::term
