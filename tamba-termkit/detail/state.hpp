// Inside the terminal: cells, rows, the two screens and everything the VT
// state machine keeps between writes. Only the kit's own sources see this.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tamba-termkit/detail/intern.hpp"
#include "tamba-termkit/detail/line.hpp"
#include "tamba-termkit/detail/parser.hpp"
#include "tamba-termkit/terminal.hpp"

namespace tamba::termkit::detail {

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

// Slot of each known mode below 2048 in `dec_modes`, -1 for the rest: the
// write path asks for autowrap on every character.
inline constexpr std::array<int8_t, 2048> dec_mode_slots = [] {
  std::array<int8_t, 2048> a{};
  a.fill(-1);
  static_assert(dec_modes.back() < 2048);
  for (std::size_t i = 0; i < dec_modes.size(); ++i) a[dec_modes[i]] = static_cast<int8_t>(i);
  return a;
}();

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

 private:
  void fill_blank_cache() const;
  mutable Cell blank_cache;
  mutable StyleColor blank_cache_bg;
  mutable bool blank_cache_valid = false;

 public:
  Screen& scr() { return alt_active ? alternate : primary; }
  const Screen& scr() const { return alt_active ? alternate : primary; }
  bool dec(uint16_t mode) const {
    int i = mode < dec_mode_slots.size() ? dec_mode_slots[mode] : -1;
    return i >= 0 && modes[i];
  }
  void set_dec(uint16_t mode, bool on) {
    int i = mode < dec_mode_slots.size() ? dec_mode_slots[mode] : -1;
    if (i >= 0) modes[i] = on;
  }
  // Erased with the pen's background. The interned background style is
  // kept for the next call until the pen's background or the table changes.
  Cell blank_cell() const {
    if (pen.style.bg.tag == ColorTag::None) return Cell{};
    if (!(blank_cache_valid && blank_cache_bg == pen.style.bg)) fill_blank_cache();
    return blank_cache;
  }
  void forget_blank_cache() { blank_cache_valid = false; }
  void answer(std::string_view bytes) {
    if (opt.answer_program) reply.append(bytes);
  }
};

}  // namespace tamba::termkit::detail
