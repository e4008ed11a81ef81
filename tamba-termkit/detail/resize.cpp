// Resizing. The primary screen re-wraps its rows (history included) when
// autowrap is on; the alternate screen and a screen without autowrap are
// cut or padded in place.
#include <algorithm>

#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

namespace {

// One cell lifted out of its row, with the extra code points that Line keeps apart from its cells,
// so that both move together when the text is re-wrapped.
struct Glyph {
  Cell cell;
  std::u32string extra;
};

// A blank with a style or a link counts as content, and so does a written space, whose cp is 0x20.
// Trailing cells of those kinds survive a re-wrap.
bool empty_cell(const Cell& c) {
  return c.cp == 0 && c.style == 0 && c.flags == 0 && c.link == 0 && c.wide == CellWide::Narrow;
}

void resize_line(Line& l, uint16_t cols) {
  if (l.cells.size() > cols) {
    // A wide character must not be left with its first half in the last column and its second half
    // cut away, so the edge is repaired while both halves still exist.
    fix_wide_at(l, static_cast<uint16_t>(cols - 1), Cell{});
    if (l.cells[cols - 1].wide == CellWide::Wide) l.cells[cols - 1] = Cell{};
    l.cells.resize(cols);
    // Extras are keyed by column, so entries past the new edge would otherwise refer to cells that
    // are gone.
    std::erase_if(l.extra, [cols](const auto& e) { return e.first >= cols; });
  } else {
    l.cells.resize(cols);
  }
}

void resize_in_place(State& s, Screen& sc, bool primary, uint16_t cols, uint16_t rows) {
  for (Line& l : sc.grid) resize_line(l, cols);
  if (rows < sc.grid.size()) {
    // Keep the cursor's row on screen: rows above it leave first.
    int drop_top = std::max(0, int(sc.y) - int(rows) + 1);
    for (int i = 0; i < drop_top; ++i) {
      if (primary) push_history(s, std::move(sc.grid[i]));
    }
    sc.grid.erase(sc.grid.begin(), sc.grid.begin() + drop_top);
    sc.grid.resize(rows);
    sc.y = static_cast<uint16_t>(sc.y - drop_top);
  } else {
    // Rows that scrolled away come back before blank rows are added.
    std::size_t pull = primary ? std::min<std::size_t>(s.history.size(), rows - sc.grid.size()) : 0;
    // The newest history row comes back first and each goes in above the one before, which
    // restores the original order. History rows may still have an older width, so each is resized
    // on the way in.
    for (std::size_t i = 0; i < pull; ++i) {
      Line l = std::move(s.history.back());
      s.history.pop_back();
      resize_line(l, cols);
      sc.grid.insert(sc.grid.begin(), std::move(l));
    }
    // The rows inserted above pushed the cursor's text down by this many.
    sc.y = static_cast<uint16_t>(sc.y + pull);
    sc.grid.resize(rows, Line(cols));
  }
}

void reflow(State& s, Screen& sc, uint16_t cols, uint16_t rows) {
  // Rows to re-wrap: the history, then the screen down to the last row
  // that holds something or the cursor.
  int last = int(sc.grid.size()) - 1;
  while (last > sc.y && sc.grid[last].blank()) --last;
  // These pointers lead into the history and the grid, so neither container may change until the
  // loop below has copied their cells out.
  std::vector<Line*> src;
  for (Line& l : s.history) src.push_back(&l);
  std::size_t cursor_row = src.size() + sc.y;
  for (int y = 0; y <= last; ++y) src.push_back(&sc.grid[y]);

  std::vector<Line> out;
  std::size_t new_cy = 0;
  uint16_t new_cx = 0;
  std::size_t i = 0;
  while (i < src.size()) {
    // One logical line: rows joined while they wrap.
    std::vector<Glyph> glyphs;
    std::size_t cursor_at = SIZE_MAX;
    SemanticPrompt prompt = src[i]->prompt;
    for (;;) {
      Line& l = *src[i];
      // The cursor is remembered as an index into the logical line, which stays valid whatever the
      // new width is.
      if (i == cursor_row) cursor_at = glyphs.size() + sc.x;
      for (uint16_t x = 0; x < l.cells.size(); ++x) {
        const Cell& c = l.cells[x];
        // This spacer only fills the last column when a wide character did not fit there. The new
        // width decides afresh where one is needed.
        if (c.wide == CellWide::SpacerHead) continue;
        Glyph g{c, {}};
        if (c.flags & cell_grapheme)
          if (const auto* e = l.extra_at(x)) g.extra = *e;
        glyphs.push_back(std::move(g));
      }
      bool more = l.wrapped && i + 1 < src.size();
      ++i;
      if (!more) break;
    }
    std::size_t len = glyphs.size();
    while (len > 0 && empty_cell(glyphs[len - 1].cell)) --len;
    std::size_t first_row = out.size();
    out.emplace_back(cols);
    out.back().prompt = prompt;
    uint16_t x = 0;
    std::size_t cursor_row_new = SIZE_MAX;
    for (std::size_t k = 0; k < len; ++k) {
      Glyph& g = glyphs[k];
      if (g.cell.wide == CellWide::SpacerTail) continue;  // placed with its head
      int w = g.cell.wide == CellWide::Wide ? 2 : 1;
      // Wrapping waits for a glyph that does not fit, so a line of exactly cols cells adds no
      // empty row after it.
      if (x + w > cols) {
        if (w == 2 && x < cols) out.back().cells[x].wide = CellWide::SpacerHead;
        out.back().wrapped = true;
        out.emplace_back(cols);
        x = 0;
      }
      // A one-column row has no place for the second half, and writing it at x + 1 would run past
      // the cells.
      if (w == 2 && cols < 2) {
        g.cell = Cell{};
        w = 1;
      }
      if (k == cursor_at) {
        cursor_row_new = out.size() - 1;
        new_cx = x;
      }
      Line& l = out.back();
      l.cells[x] = g.cell;
      if (!g.extra.empty()) l.extra_slot(x) = std::move(g.extra);
      if (w == 2) l.cells[x + 1] = Cell{0, g.cell.style, g.cell.link, CellWide::SpacerTail, 0};
      x = static_cast<uint16_t>(x + w);
    }
    if (cursor_at != SIZE_MAX && cursor_row_new == SIZE_MAX) {
      // The cursor sat past the text: keep its distance from the text's end.
      std::size_t past = cursor_at >= len ? cursor_at - len : 0;
      // Three characters with the cursor in column 10, re-wrapped to 8 columns, give x = 3 and
      // past = 7. Position 10 lies beyond the row, so one row is added and the cursor lands in its
      // column 2.
      std::size_t pos = x + past;
      while (pos >= cols && out.size() - first_row < 0x10000) {
        out.back().wrapped = true;
        out.emplace_back(cols);
        pos -= cols;
      }
      cursor_row_new = out.size() - 1;
      new_cx = static_cast<uint16_t>(std::min<std::size_t>(pos, cols - 1));
    }
    if (cursor_row_new != SIZE_MAX) new_cy = cursor_row_new;
  }
  if (out.empty()) out.emplace_back(cols);

  // The screen shows the last rows of the result, but starts no later than the cursor's row. With
  // 30 rows for a screen of 24 start is 6; a cursor on row 4 lowers it to 4. This also keeps
  // new_cy - start from going below zero.
  std::size_t start = out.size() > rows ? out.size() - rows : 0;
  if (new_cy < start) start = new_cy;
  // Tracked rows keep their numbers; after a re-wrap they are approximate.
  s.history.clear();
  // Oldest first, the order in which rows scroll away.
  for (std::size_t k = 0; k < start; ++k) push_history(s, std::move(out[k]));
  sc.grid.clear();
  for (std::size_t k = start; k < out.size() && sc.grid.size() < rows; ++k)
    sc.grid.push_back(std::move(out[k]));
  while (sc.grid.size() < rows) sc.grid.emplace_back(cols);
  sc.y = static_cast<uint16_t>(std::min<std::size_t>(new_cy - start, rows - 1));
  sc.x = new_cx;
}

}  // namespace

// Both sizes must be at least 1, since cols - 1 and rows - 1 serve as last indexes throughout.
void resize_screens(State& s, uint16_t cols, uint16_t rows) {
  // The open cluster is remembered by column and row, and those may name another cell after the
  // resize.
  close_cluster(s);
  bool wrap = s.dec(7);
  // A change of height alone moves no line breaks, so it takes the in-place path even with
  // autowrap on.
  if (wrap && cols != s.cols)
    reflow(s, s.primary, cols, rows);
  else
    resize_in_place(s, s.primary, true, cols, rows);
  resize_in_place(s, s.alternate, false, cols, rows);
  s.cols = cols;
  s.rows = rows;
  // Resizing in place does not touch x or the saved cursor, so both screens are clamped here. The
  // scroll region goes back to the full height, as its old edges may lie outside the grid.
  for (Screen* sc : {&s.primary, &s.alternate}) {
    sc->x = std::min<uint16_t>(sc->x, cols - 1);
    sc->y = std::min<uint16_t>(sc->y, rows - 1);
    sc->pending_wrap = false;
    sc->top = 0;
    sc->bottom = static_cast<uint16_t>(rows - 1);
    sc->saved.x = std::min<uint16_t>(sc->saved.x, cols - 1);
    sc->saved.y = std::min<uint16_t>(sc->saved.y, rows - 1);
  }
  std::size_t old = s.tabs.size();
  s.tabs.resize(cols, false);
  // Existing stops are kept and new columns get one at each multiple of 8: growing from 75 to 100
  // columns sets 80, 88 and 96.
  for (std::size_t x = (old + 7) / 8 * 8; x < cols; x += 8) s.tabs[x] = true;
}

}  // namespace tamba::termkit::detail
