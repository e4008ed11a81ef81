// Test helpers: a terminal made with the usual options and plain or styled
// dumps of its rows, for comparisons.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tamba-termkit/terminal.hpp"

namespace tamba::termkit::testing {

// Returns null when the terminal cannot be made, for example with zero columns, so callers that
// use the result directly must pass a valid size.
inline std::unique_ptr<Terminal> make_term(uint16_t cols, uint16_t rows, uint64_t history = 1000,
                                           WidthPolicy policy = WidthPolicy::Graphemes) {
  TerminalOptions o;
  // A history of zero is set through the byte limit, and the line limit then keeps its default.
  if (history)
    o.scrollback_lines = history;
  else
    o.scrollback_bytes = 0;
  o.width_policy = policy;
  std::unique_ptr<Terminal> t;
  if (Terminal::create(cols, rows, o, t) != Result::Success) return nullptr;
  return t;
}

// One row as text: cells that hold nothing are spaces, trailing spaces cut.
inline std::string row_text(const Terminal& t, PointTag tag, uint32_t y) {
  std::string out;
  // Remembers how long the text was after the last cell that held any. Cutting back to it at the
  // end removes the filler spaces after that cell but keeps those between words.
  std::size_t keep = 0;
  for (uint16_t x = 0; x < t.cols(); ++x) {
    auto ref = t.grid_ref(Point{tag, x, y});
    if (!ref) break;
    CellInfo c = ref->cell();
    // The second half of a wide character is skipped, as a space for it would split "中z" into "中
    // z".
    if (c.wide == CellWide::SpacerTail) continue;
    if (c.has_text) {
      ref->graphemes(out);
      keep = out.size();
    } else {
      out.push_back(' ');
    }
  }
  out.resize(keep);
  return out;
}

// History then screen, one line each.
inline std::string all_text(const Terminal& t) {
  std::string out;
  // Screen rows count from the oldest history row, so the visible rows begin at index
  // scrollback_rows().
  for (uint64_t y = 0; y < t.scrollback_rows() + t.rows(); ++y) {
    out += row_text(t, PointTag::Screen, static_cast<uint32_t>(y));
    out += '\n';
  }
  return out;
}

inline std::string color_text(const StyleColor& c) {
  switch (c.tag) {
    case ColorTag::None:
      return "-";
    case ColorTag::Palette:
      return "p" + std::to_string(c.palette);
    case ColorTag::Rgb:
      return "#" + std::to_string(c.rgb.r) + "," + std::to_string(c.rgb.g) + "," +
             std::to_string(c.rgb.b);
  }
  // Reached just for a tag value outside the three handled above.
  return "?";
}

// Everything a cell shows, for exact comparisons.
inline std::string full_dump(const Terminal& t) {
  std::string out;
  for (uint64_t y = 0; y < t.scrollback_rows() + t.rows(); ++y) {
    auto first = t.grid_ref(Point{PointTag::Screen, 0, static_cast<uint32_t>(y)});
    if (first) {
      // Wrapping and the prompt mark belong to the row, so they are read once through its first
      // cell.
      out += first->row_wrapped() ? "w" : "-";
      out += std::to_string(int(first->row_semantic_prompt()));
    }
    out += '|';
    for (uint16_t x = 0; x < t.cols(); ++x) {
      auto ref = t.grid_ref(Point{PointTag::Screen, x, static_cast<uint32_t>(y)});
      if (!ref) break;
      CellInfo c = ref->cell();
      Style s = ref->style();
      // The cell's text is added to the output ahead of its braces, and the braces hold the
      // attributes.
      ref->graphemes(out);
      // The cell's own background is written besides the style's, because an erased cell keeps its
      // colour in the cell while its style is empty.
      out += "{" + std::to_string(int(c.wide)) + std::to_string(int(c.content)) + " " +
             color_text(s.fg) + " " + color_text(s.bg) + " " + color_text(s.underline_color) + " " +
             std::to_string(s.flags) + " " + color_text(c.bg);
      if (auto uri = ref->hyperlink_uri()) out += " " + std::string(*uri);
      out += "}";
    }
    out += '\n';
  }
  CursorState cur = t.cursor();
  // State outside the cells is compared too, since two streams can leave the same cells but a
  // different cursor, screen or title.
  out += "cursor " + std::to_string(cur.x) + "," + std::to_string(cur.y) + " v" +
         std::to_string(cur.visible) + " p" + std::to_string(cur.pending_wrap) + " alt" +
         std::to_string(int(t.active_screen())) + " kitty" + std::to_string(t.kitty_flags()) +
         " title " + std::string(t.title()) + "\nmodes";
  // A difference in a mode that is not in this list goes unseen, so a newly supported mode has to
  // be added here.
  for (uint16_t m : {1, 6, 7, 12, 25, 47, 66, 1000, 1002, 1003, 1006, 1049, 2004, 2026})
    out += " " + std::to_string(m) + "=" + std::to_string(t.mode(m));
  out += "\n";
  return out;
}

}  // namespace tamba::termkit::testing
