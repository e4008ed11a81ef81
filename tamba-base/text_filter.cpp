/*
 * Filters text character by character and picks non-blank lines out of it. The public filters each
 * pass a test and a limit to one shared loop, which decodes UTF-8 first, so tests see whole
 * characters and not single bytes. The line cursor keeps a view, so the text must outlive it,
 * while the lines it returns are copies.
 */
#include "tamba-base/text_filter.hpp"

#include "tamba-base/text.hpp"

namespace tamba {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Copies the scalar values that pass, at most `limit`; invalid bytes are
// never copied.
template <class Pred>
std::string keep(std::string_view text, std::size_t limit, Pred pred) {
  std::string out;
  if (limit == 0) return out;
  std::size_t pos = 0, kept = 0;
  // The limit counts characters, not bytes: "añb" with a limit of 2 gives "añ", three bytes long.
  // Rejected characters do not use it up.
  while (pos < text.size() && kept < limit) {
    std::size_t start = pos;
    auto c = utf8_next(text, pos);
    if (!c || !pred(*c)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  return out;
}

bool ascii_alnum(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string keep_code_chars(std::string_view text, std::size_t n) {
  return keep(text, n, [](char32_t c) { return c == '-' || ascii_alnum(c); });
}

std::string keep_printable(std::string_view text, std::size_t n) {
  return keep(text, n, [](char32_t c) { return !is_control(c); });
}

// A text never has more characters than bytes, so its size works as no limit.
std::string keep_printable_all(std::string_view text) { return keep_printable(text, text.size()); }

std::string keep_alnum(std::string_view text) { return keep(text, text.size(), ascii_alnum); }

std::string keep_digits(std::string_view text) {
  return keep(text, text.size(), [](char32_t c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> LineCursor::first_nonblank_line() {
  while (!done_) {
    std::string_view line;
    std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      // The last piece has no newline behind it; after it, further calls return nothing.
      done_ = true;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trim_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace tamba
