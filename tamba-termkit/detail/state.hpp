// Inside the terminal: cells, rows, the two screens and everything the VT
// state machine keeps between writes. Only the kit's own sources see this.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tamba-termkit/detail/intern.hpp"
#include "tamba-termkit/detail/parser.hpp"
#include "tamba-termkit/terminal.hpp"

namespace tamba::termkit::detail {

inline constexpr uint8_t cell_grapheme = 1;  // more code points in the line's extras
inline constexpr uint8_t cell_bg_only = 2;   // erased with a coloured background

struct Cell {
  char32_t cp = 0;     // 0: no text
  uint16_t style = 0;  // interned; 0 is the default style
  uint16_t link = 0;   // interned URI; 0 none
  CellWide wide = CellWide::Narrow;
  uint8_t flags = 0;
};

struct Line {
  std::vector<Cell> cells;
  // The rest of a cluster per column, for cells flagged cell_grapheme.
  std::vector<std::pair<uint16_t, std::u32string>> extra;
  bool wrapped = false;  // continues on the next row
  SemanticPrompt prompt = SemanticPrompt::None;

  explicit Line(uint16_t cols = 0) : cells(cols) {}
  const std::u32string* extra_at(uint16_t x) const;
  std::u32string& extra_slot(uint16_t x);
  void drop_extra(uint16_t x);
  void clear(uint16_t from, uint16_t to, const Cell& blank);
  bool blank() const;
};

struct Pen {
  Style style;
  uint16_t style_id = 0;
  uint16_t link = 0;
};

struct Charsets {
  std::array<bool, 2> special{false, false};  // G0, G1 hold DEC line drawing
  uint8_t gl = 0;                             // shifted in set
};

struct SavedCursor {
  bool valid = false;
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  bool origin = false;
  Pen pen;
  Charsets charsets;
};

struct Screen {
  std::vector<Line> grid;
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  uint16_t top = 0, bottom = 0;  // scroll region, inclusive
  SavedCursor saved;
  Charsets charsets;
  std::vector<uint8_t> kitty_stack;  // kitty keyboard flag stack, top last
  uint8_t kitty_flags() const { return kitty_stack.empty() ? 0 : kitty_stack.back(); }
};

// DEC private modes this kit keeps; anything else reads false.
inline constexpr std::array<uint16_t, 30> dec_modes = {
    1,    3,    5,    6,    7,    9,    12,   25,   45,   47,   66,   69,   1000, 1002, 1003,
    1004, 1005, 1006, 1007, 1015, 1016, 1035, 1036, 1039, 1047, 1048, 1049, 2004, 2026, 2027};
int dec_mode_index(uint16_t mode);

// Tracked position: a row by its number since the first row ever kept.
struct Pin {
  bool used = false;
  uint64_t row = 0;
  uint16_t x = 0;
};

struct State {
  TerminalOptions opt;
  uint16_t cols = 0, rows = 0;
  Screen primary, alternate;
  bool alt_active = false;
  std::deque<Line> history;  // oldest first; primary screen only
  uint64_t history_cap = 0;  // rows; 0 keeps none
  uint64_t evicted = 0;      // rows dropped from the history so far
  std::vector<bool> tabs;

  Pen pen;
  Interner<Style, StyleHash> styles;
  Interner<std::string> links;
  uint32_t compact_wait = 0;
  std::array<bool, dec_modes.size()> modes{};
  bool insert_mode = false;   // ANSI 4
  bool newline_mode = false;  // ANSI 20
  CursorStyle cursor_style = CursorStyle::Block;
  bool cursor_style_set = false;
  MouseShape mouse_shape = MouseShape::Text;
  std::string title;

  // Last printed cluster, for REP.
  std::u32string last_cluster;
  uint8_t last_width = 0;
  // Open cluster at the cell before the cursor: new code points may join it.
  bool cluster_open = false;
  uint16_t cluster_x = 0, cluster_y = 0;
  int32_t grapheme_state = 0;
  char32_t cluster_last_cp = 0;

  Parser parser;
  std::vector<Pin> pins;

  // Collected for the caller.
  uint64_t bells = 0, resets = 0;
  std::vector<Notification> notifications;
  std::optional<std::string> clipboard;
  std::optional<ProgressReport> progress;
  std::string reply;

  Screen& scr() { return alt_active ? alternate : primary; }
  const Screen& scr() const { return alt_active ? alternate : primary; }
  bool dec(uint16_t mode) const {
    int i = dec_mode_index(mode);
    return i >= 0 && modes[i];
  }
  void set_dec(uint16_t mode, bool on) {
    int i = dec_mode_index(mode);
    if (i >= 0) modes[i] = on;
  }
  Cell blank_cell() const;  // erased with the pen's background
  void answer(std::string_view bytes) {
    if (opt.answer_program) reply.append(bytes);
  }
};

}  // namespace tamba::termkit::detail
