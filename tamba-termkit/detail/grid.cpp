// Cursor motion, scrolling, erasing, inserting and deleting on the active
// screen, and the move of rows into the scrollback.
#include <algorithm>

#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

// Carries out the cell, row and cursor edits that the sequence dispatcher and the mode table ask
// for, mostly on the screen that s.scr() returns. Coordinates count from 0 and the margins top and
// bottom are inclusive. Scrolling and line insertion or deletion share region_up and region_down;
// rows kept for the scrollback pass through push_history, which trims to the cap. Rows dropped
// from the scrollback are counted in evicted, so evicted plus a row's index stays constant for
// that row. A wide character takes two cells, so edits that may cut one call fix_wide_at before
// they clear.
int dec_mode_index(uint16_t mode) {
  return mode < dec_mode_slots.size() ? dec_mode_slots[mode] : -1;
}

// The pointer aims into the extra vector, so it is good only until that vector next changes.
const std::u32string* Line::extra_at(uint16_t x) const {
  for (const auto& [col, text] : extra)
    if (col == x) return &text;
  return nullptr;
}

std::u32string& Line::extra_slot(uint16_t x) {
  for (auto& [col, text] : extra)
    if (col == x) return text;
  extra.emplace_back(x, std::u32string{});
  return extra.back().second;
}

void Line::drop_extra(uint16_t x) {
  std::erase_if(extra, [x](const auto& e) { return e.first == x; });
}

// Clears the half-open range [from, to), clipped to the row's own width. Combining text goes with
// its cells, or it would attach to whatever is written there later. Wide pairs cut at the edges
// are the caller's job.
void Line::clear(uint16_t from, uint16_t to, const Cell& blank) {
  to = std::min<uint16_t>(to, static_cast<uint16_t>(cells.size()));
  if (from >= to) return;
  std::fill(cells.begin() + from, cells.begin() + to, blank);
  if (!extra.empty())
    std::erase_if(extra, [&](const auto& e) { return e.first >= from && e.first < to; });
}

// A cell erased with a coloured background counts as content, because its style and flags are set.
bool Line::blank() const {
  for (const Cell& c : cells)
    if (c.cp != 0 || c.flags != 0 || c.style != 0) return false;
  return true;
}

// A blank takes just the background from the pen, so erasing while underline is on leaves no
// underlined cells.
void State::fill_blank_cache() const {
  Style bg;
  bg.bg = pen.style.bg;
  // Interning cannot fail here for long: a full table is compacted on the
  // next write.
  Cell c;
  c.style = const_cast<State*>(this)->styles.intern(bg);
  c.flags = c.style != 0 ? cell_bg_only : 0;
  blank_cache = c;
  blank_cache_bg = pen.style.bg;
  // A full table gave no id: ask again next time.
  blank_cache_valid = c.style != 0;
}

void close_cluster(State& s) { s.cluster_open = false; }

// Blanks the other half of a wide character at x, not x itself, which the caller is about to
// overwrite. For a pair in columns 4 and 5, x = 5 blanks 4 and x = 4 blanks 5. Combining text is
// dropped with the first half, where it is kept.
void fix_wide_at(Line& line, uint16_t x, const Cell& blank) {
  if (x >= line.cells.size()) return;
  Cell& c = line.cells[x];
  if (c.wide == CellWide::SpacerTail && x > 0) {
    line.cells[x - 1] = blank;
    line.drop_extra(x - 1);
  } else if (c.wide == CellWide::Wide && x + 1u < line.cells.size()) {
    line.cells[x + 1] = blank;
  }
}

// Takes signed values so that callers can pass sums and differences that run off the screen, such
// as x - n, and have them clamped here.
void move_to(State& s, int x, int y) {
  Screen& sc = s.scr();
  sc.x = static_cast<uint16_t>(std::clamp(x, 0, s.cols - 1));
  sc.y = static_cast<uint16_t>(std::clamp(y, 0, s.rows - 1));
  sc.pending_wrap = false;
  close_cluster(s);
}

void move_to_origin(State& s, int x, int y) {
  Screen& sc = s.scr();
  if (s.dec(6)) {
    // In origin mode y counts from the top margin and cannot leave the region: with margins 5 and
    // 10, y = 2 gives 7 and y = 20 gives 10.
    y = std::clamp(y + sc.top, int(sc.top), int(sc.bottom));
  }
  move_to(s, x, y);
}

void trim_history(State& s) {
  while (s.history.size() > s.history_cap) {
    s.history.pop_front();
    ++s.evicted;
  }
}

void push_history(State& s, Line&& line) {
  // With no scrollback the row is simply dropped and is not counted in evicted.
  if (s.history_cap == 0) return;
  // Rows keep their own width; readers see what was written.
  s.history.push_back(std::move(line));
  trim_history(s);
}

namespace {
void region_up(State& s, int top, int bottom, int n, bool keep) {
  Screen& sc = s.scr();
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  Cell blank = s.blank_cell();
  for (int i = 0; i < n; ++i) {
    Line& l = sc.grid[top + i];
    if (keep && s.history_cap > 0) {
      push_history(s, std::move(l));
      l = Line(s.cols);
    }
    l.cells.assign(s.cols, blank);
    l.extra.clear();
    l.wrapped = false;
    l.prompt = SemanticPrompt::None;
  }
  // The emptied rows rotate to the bottom of the region. With top = 2, bottom = 6 and n = 2, old
  // rows 4 to 6 move to 2 to 4 and the blanks land on 5 and 6.
  std::rotate(sc.grid.begin() + top, sc.grid.begin() + top + n, sc.grid.begin() + bottom + 1);
  close_cluster(s);
}

void region_down(State& s, int top, int bottom, int n) {
  Screen& sc = s.scr();
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  Cell blank = s.blank_cell();
  // Rotates first and blanks afterwards, the reverse of region_up: the last n rows come round to
  // the top, where their content is discarded. With top = 2, bottom = 6 and n = 2, old rows 5 and
  // 6 are the ones lost.
  std::rotate(sc.grid.begin() + top, sc.grid.begin() + bottom + 1 - n,
              sc.grid.begin() + bottom + 1);
  for (int i = 0; i < n; ++i) {
    Line& l = sc.grid[top + i];
    l.cells.assign(s.cols, blank);
    l.extra.clear();
    l.wrapped = false;
    l.prompt = SemanticPrompt::None;
  }
  close_cluster(s);
}
}  // namespace

// Rows leaving the top of a region that starts at the screen's top go to
// the history (primary screen only).
void scroll_up(State& s, int n) {
  Screen& sc = s.scr();
  region_up(s, sc.top, sc.bottom, n, !s.alt_active && sc.top == 0);
}

void scroll_down(State& s, int n) {
  Screen& sc = s.scr();
  region_down(s, sc.top, sc.bottom, n);
}

void linefeed(State& s) {
  Screen& sc = s.scr();
  sc.pending_wrap = false;
  // Scrolls only from the bottom margin itself. A cursor below the region moves down to the last
  // row and then stays there.
  if (sc.y == sc.bottom)
    scroll_up(s, 1);
  else if (sc.y < s.rows - 1)
    ++sc.y;
  close_cluster(s);
}

void reverse_index(State& s) {
  Screen& sc = s.scr();
  sc.pending_wrap = false;
  if (sc.y == sc.top)
    scroll_down(s, 1);
  else if (sc.y > 0)
    --sc.y;
  close_cluster(s);
}

namespace {
// Erasing a row's first column starts a new line there: the row above (the
// newest history row for the top of the primary screen) no longer runs on
// into it, and a row erased whole no longer runs on either. Reflow then
// keeps a redrawn line apart from what stood before it.
void erase_ends_wraps(State& s, int y, int from, int to) {
  Screen& sc = s.scr();
  if (from != 0) return;
  if (to == s.cols) sc.grid[y].wrapped = false;
  if (y > 0)
    sc.grid[y - 1].wrapped = false;
  else if (!s.alt_active && !s.history.empty())
    s.history.back().wrapped = false;
}
}  // namespace

void erase_line(State& s, int mode) {
  Screen& sc = s.scr();
  Line& l = sc.grid[sc.y];
  Cell blank = s.blank_cell();
  uint16_t from = 0, to = s.cols;
  if (mode == 0)
    from = sc.x;
  else if (mode == 1)
    to = sc.x + 1;
  else if (mode != 2)
    return;
  // Both edges are repaired before the clear, while the cells still show which half of a pair they
  // are.
  fix_wide_at(l, from, blank);
  if (to > 0) fix_wide_at(l, to - 1, blank);
  l.clear(from, to, blank);
  erase_ends_wraps(s, sc.y, from, to);
  sc.pending_wrap = false;
  close_cluster(s);
}

void erase_display(State& s, int mode) {
  Screen& sc = s.scr();
  Cell blank = s.blank_cell();
  // A row cleared whole needs no wide repair, as both halves go together.
  auto clear_row = [&](int y) {
    Line& l = sc.grid[y];
    l.clear(0, s.cols, blank);
    l.wrapped = false;
    l.prompt = SemanticPrompt::None;
  };
  if (mode == 0) {
    erase_line(s, 0);
    for (int y = sc.y + 1; y < s.rows; ++y) clear_row(y);
  } else if (mode == 1) {
    erase_line(s, 1);
    for (int y = 0; y < sc.y; ++y) clear_row(y);
  } else if (mode == 2) {
    // A cleared primary screen scrolls into the history first, so a
    // program's `clear` keeps what was shown.
    if (!s.alt_active && s.history_cap > 0) {
      // Trailing blank rows are not pushed: text on rows 0 to 4 of a 24-row screen adds five rows.
      // Blank rows in between are kept, and an empty screen adds none.
      int last = s.rows - 1;
      while (last >= 0 && sc.grid[last].blank()) --last;
      // Pushes copies, because clear_row works within the row's existing cells and a moved-out row
      // would have none.
      for (int y = 0; y <= last; ++y) push_history(s, Line(sc.grid[y]));
    }
    for (int y = 0; y < s.rows; ++y) clear_row(y);
  } else if (mode == 3) {
    if (!s.alt_active) {
      // Counted before the clear, which sets the size to 0.
      s.evicted += s.history.size();
      s.history.clear();
    }
  }
  sc.pending_wrap = false;
  close_cluster(s);
}

void erase_chars(State& s, int n) {
  Screen& sc = s.scr();
  Line& l = sc.grid[sc.y];
  Cell blank = s.blank_cell();
  // Never reaches past the row: in 80 columns, x = 78 with n = 10 clears just 78 and 79.
  int to = std::min<int>(s.cols, sc.x + std::max(n, 1));
  fix_wide_at(l, sc.x, blank);
  fix_wide_at(l, static_cast<uint16_t>(to - 1), blank);
  l.clear(sc.x, static_cast<uint16_t>(to), blank);
  // Only a whole row erased this way counts as a new line (as in tmux).
  if (to == s.cols) erase_ends_wraps(s, sc.y, sc.x, to);
  sc.pending_wrap = false;
  close_cluster(s);
}

namespace {
void shift_extras(Line& l, int from, int by) {
  for (auto& e : l.extra)
    if (e.first >= from) e.first = static_cast<uint16_t>(e.first + by);
}
}  // namespace

void insert_chars(State& s, int n) {
  Screen& sc = s.scr();
  Line& l = sc.grid[sc.y];
  Cell blank = s.blank_cell();
  n = std::min<int>(std::max(n, 1), s.cols - sc.x);
  fix_wide_at(l, sc.x, blank);
  // A wide character pushed across the edge loses its half.
  int last_kept = s.cols - 1 - n;
  if (last_kept >= sc.x) fix_wide_at(l, static_cast<uint16_t>(last_kept), blank);
  // Empties the cells about to fall off the end, with their combining text, before anything
  // shifts. With 10 columns, x = 3 and n = 2, cells 8 and 9 are emptied and rotated to 3 and 4,
  // old 3 to 7 move to 5 to 9, and combining text at 4 follows to 6.
  l.clear(static_cast<uint16_t>(s.cols - n), s.cols, Cell{});
  std::rotate(l.cells.begin() + sc.x, l.cells.end() - n, l.cells.end());
  shift_extras(l, sc.x, n);
  std::fill(l.cells.begin() + sc.x, l.cells.begin() + sc.x + n, blank);
  sc.pending_wrap = false;
  close_cluster(s);
}

void delete_chars(State& s, int n) {
  Screen& sc = s.scr();
  Line& l = sc.grid[sc.y];
  Cell blank = s.blank_cell();
  n = std::min<int>(std::max(n, 1), s.cols - sc.x);
  fix_wide_at(l, sc.x, blank);
  fix_wide_at(l, static_cast<uint16_t>(sc.x + n - 1), blank);
  // Drops the deleted cells' combining text first, or it would attach to the cells that move in.
  // With 10 columns, x = 3 and n = 2, old 5 to 9 move to 3 to 7 and the blanks fill 8 and 9.
  l.clear(sc.x, static_cast<uint16_t>(sc.x + n), Cell{});
  std::rotate(l.cells.begin() + sc.x, l.cells.begin() + sc.x + n, l.cells.end());
  shift_extras(l, sc.x + n, -n);
  std::fill(l.cells.end() - n, l.cells.end(), blank);
  sc.pending_wrap = false;
  close_cluster(s);
}

void insert_lines(State& s, int n) {
  Screen& sc = s.scr();
  // Outside the margins nothing happens, and the column is kept too.
  if (sc.y < sc.top || sc.y > sc.bottom) return;
  region_down(s, sc.y, sc.bottom, std::max(n, 1));
  sc.x = 0;
  sc.pending_wrap = false;
}

// Deleted rows never go to the history.
void delete_lines(State& s, int n) {
  Screen& sc = s.scr();
  if (sc.y < sc.top || sc.y > sc.bottom) return;
  region_up(s, sc.y, sc.bottom, std::max(n, 1), false);
  sc.x = 0;
  sc.pending_wrap = false;
}

void save_cursor(State& s) {
  Screen& sc = s.scr();
  sc.saved = SavedCursor{true, sc.x, sc.y, sc.pending_wrap, s.dec(6), s.pen, sc.charsets};
}

void restore_cursor(State& s) {
  Screen& sc = s.scr();
  // Without a saved cursor a default one is used, so a restore still resets the pen, charsets,
  // origin mode and position.
  SavedCursor sv = sc.saved.valid ? sc.saved : SavedCursor{};
  s.pen = sv.pen;
  refresh_pen(s);
  sc.charsets = sv.charsets;
  s.set_dec(6, sv.origin);
  // The saved row is absolute, so move_to is used even when origin mode has just been switched on.
  move_to(s, sv.x, sv.y);
  // Set after move_to, which clears it, and only if the cursor is still in the last column: a wrap
  // saved at 79 of 80 columns is dropped once the screen has 100.
  sc.pending_wrap = sv.pending_wrap && sc.x == s.cols - 1;
}

void reset_screen(Screen& scr, uint16_t cols, uint16_t rows) {
  scr.grid.assign(rows, Line(cols));
  scr.x = scr.y = 0;
  scr.pending_wrap = false;
  scr.top = 0;
  scr.bottom = static_cast<uint16_t>(rows - 1);
  scr.saved = SavedCursor{};
  scr.charsets = Charsets{};
  scr.kitty_stack.clear();
}

void set_alt_screen(State& s, bool on, bool clear_alt, bool cursor) {
  // Entering again while already on the alternate screen may clear it but does not overwrite the
  // saved cursor.
  if (on == s.alt_active) {
    if (on && clear_alt) {
      for (Line& l : s.alternate.grid) l = Line(s.cols);
    }
    return;
  }
  // Saves before the switch, so the cursor goes into the primary screen's slot; the restore at the
  // end runs after the switch back and reads that same slot.
  if (on && cursor) save_cursor(s);
  Screen& from = s.scr();
  Screen& to = on ? s.alternate : s.primary;
  if (on && clear_alt) {
    for (Line& l : to.grid) l = Line(s.cols);
  }
  if (!on && clear_alt) {
    for (Line& l : from.grid) l = Line(s.cols);
  }
  // The cursor carries over in both directions, so switches that do not save it keep its position.
  to.x = from.x;
  to.y = from.y;
  to.pending_wrap = from.pending_wrap;
  to.charsets = from.charsets;
  s.alt_active = on;
  close_cluster(s);
  if (!on && cursor) restore_cursor(s);
}

void full_reset(State& s) {
  reset_screen(s.primary, s.cols, s.rows);
  reset_screen(s.alternate, s.cols, s.rows);
  s.alt_active = false;
  // The dropped rows still count as evicted, so row numbers do not start again after a reset.
  s.evicted += s.history.size();
  s.history.clear();
  s.pen = Pen{};
  s.modes = {};
  for (uint16_t m : {uint16_t(7), uint16_t(12), uint16_t(25), uint16_t(1036)}) s.set_dec(m, true);
  s.insert_mode = s.newline_mode = false;
  s.cursor_style_set = false;
  s.mouse_shape = MouseShape::Text;
  s.tabs.assign(s.cols, false);
  for (uint16_t x = 8; x < s.cols; x += 8) s.tabs[x] = true;
  s.last_cluster.clear();
  s.last_width = 0;
  close_cluster(s);
  ++s.resets;
}

}  // namespace tamba::termkit::detail
