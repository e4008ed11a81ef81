/*
 * Trims, clips and wraps rows held as runs, and reduces them to bare text for comparison. Cutting
 * rests on Run::simple, which takes equal counts of characters and cells to mean one character per
 * cell. Simple runs may be split between characters, while others are kept whole, moved to the
 * next line or dropped. Runs are expected in column order.
 */
#include "tamba-term/rows.hpp"

#include "tamba-base/text.hpp"

namespace tamba::term {

namespace {

// Whether a space in this style shows nothing. Bold or a foreground colour does not mark a space,
// but a background, an underline, inverse, strikethrough or overline does.
bool blank_style(const Run& r) {
  constexpr std::uint8_t visible = run_flag::inverse | run_flag::strikethrough | run_flag::overline;
  return r.bg == 0 && (r.flags & visible) == 0 && r.underline == 0;
}

// Byte offset of the first `n` characters of `text`.
std::size_t char_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  while (n > 0 && pos < text.size()) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    --n;
  }
  return pos;
}

}  // namespace

std::size_t utf8_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool Run::simple() const { return utf8_chars(text) == width; }

bool is_box_char(char32_t c) noexcept { return c >= 0x2500 && c <= 0x259F; }

void term_row_trim(Runs& runs) {
  while (!runs.empty()) {
    Run& r = runs.back();
    if (!blank_style(r) || !r.simple()) return;
    std::size_t keep = r.text.size();
    while (keep > 0 && r.text[keep - 1] == ' ') --keep;
    // A space is one byte and one cell, so bytes removed equal cells removed: "ab" with two
    // trailing spaces goes from width 4 to 2. A run that empties is dropped and the one before it
    // is tried.
    r.width = static_cast<std::uint16_t>(r.width - (r.text.size() - keep));
    r.text.resize(keep);
    if (keep > 0) return;
    runs.pop_back();
  }
}

Runs term_row_clip(const Runs& runs, std::uint16_t width) {
  Runs out;
  for (const Run& r : runs) {
    if (r.column >= width) break;
    if (r.end() <= width) {
      out.push_back(r);
      continue;
    }
    if (!r.simple()) continue;
    Run cut = r;
    // With a width of 10, a run at column 7 that covers 5 cells keeps 3 characters.
    const std::size_t n = width - r.column;
    cut.text.resize(char_prefix(r.text, n));
    cut.width = static_cast<std::uint16_t>(n);
    out.push_back(std::move(cut));
  }
  term_row_trim(out);
  return out;
}

std::vector<Runs> term_rows_to_lines(const Runs& runs, std::uint32_t width) {
  if (runs.empty() || width <= 1 || runs.back().end() <= width) return {runs};
  std::vector<Runs> lines;
  std::size_t last_text_line = 0;
  bool any_text = false;
  std::uint64_t p = 0;
  auto line_at = [&](std::uint64_t pos) -> Runs& {
    const std::size_t li = pos / width;
    if (lines.size() <= li) lines.resize(li + 1);
    return lines[li];
  };
  for (const Run& r : runs) {
    if (r.simple()) {
      std::size_t pos = 0;
      bool first = true;
      while (pos < r.text.size()) {
        const std::size_t start = pos;
        utf8_next(r.text, pos);
        const std::string_view ch(r.text.data() + start, pos - start);
        const auto col = static_cast<std::uint16_t>(p % width);
        Runs& line = line_at(p);
        // The first character of each source run opens a new piece, since its style or link may
        // differ from the piece before.
        if (!first && col != 0 && !line.empty() && line.back().end() == col) {
          line.back().text += ch;
          ++line.back().width;
        } else {
          Run piece = r;
          piece.text.assign(ch);
          piece.column = col;
          piece.width = 1;
          line.push_back(std::move(piece));
        }
        if (ch != " ") {
          last_text_line = p / width;
          any_text = true;
        }
        first = false;
        ++p;
      }
      continue;
    }
    // A run that cannot be cut moves whole to the next line: at width 10, two cells at position 9
    // start at 10 instead.
    if (p % width + r.width > width) p = (p / width + 1) * width;
    Run whole = r;
    whole.column = static_cast<std::uint16_t>(p % width);
    line_at(p).push_back(std::move(whole));
    if (r.text.find_first_not_of(' ') != std::string::npos) {
      last_text_line = p / width;
      any_text = true;
    }
    p += r.width;
  }
  // Lines after the last text are dropped, but a blank row still takes one line.
  lines.resize(any_text ? last_text_line + 1 : 1);
  return lines;
}

std::string term_content_text(const std::vector<Runs>& rows) {
  std::string out;
  for (const Runs& runs : rows) {
    for (const Run& r : runs) {
      std::size_t pos = 0;
      while (pos < r.text.size()) {
        const std::size_t start = pos;
        const auto c = utf8_next(r.text, pos);
        // Bytes that do not decode are kept, so rows differing only there still compare as
        // different.
        if (c && (is_unicode_space(*c) || is_box_char(*c))) continue;
        out.append(r.text, start, pos - start);
      }
    }
  }
  return out;
}

}  // namespace tamba::term
