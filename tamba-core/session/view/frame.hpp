// View frames: what the user interface receives of a session's headless
// terminal. A frame carries only the rows whose hash changed since the last
// one, the history rows the interface does not hold yet, and the small state
// (cursor, title, modes) compared as one hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamba-term/lib.hpp"
#include "tamba-term/rows.hpp"

namespace tamba::core::view {

// Bookkeeping kept in a session's view; all empty for a new terminal.
struct ViewBook {
  std::vector<std::uint64_t> row_hashes;
  bool has_frame = false;
  std::uint16_t last_rows = 0;
  std::uint32_t last_history_in_view = 0;
  std::uint32_t history_width = 0;  // history rows the reader may place above the screen
  struct Mark {
    std::uint64_t identity = 0;
    std::uint64_t count = 0;
    std::uint16_t columns = 0;
    bool alternate = false;
  };
  std::optional<Mark> history_mark;
  std::uint64_t summary_hash = 0;
  bool summary_changed = false;
  std::uint64_t content_version = 0;  // the terminal's, at the last frame
};

struct FrameRow {
  term::StyledRow row;
  std::uint16_t index = 0;
  bool wrapped = false;  // the row's text goes on in the next row
};

struct HistoryRow {
  term::SharedRow runs;
  std::uint8_t prompt = 0;  // 0 none, 1 prompt, 2 continuation
};

struct ViewFrame {
  std::vector<FrameRow> changed_rows;
  std::string pointer_shape;
  std::string title;
  std::vector<HistoryRow> history_rows;
  std::vector<std::pair<std::uint16_t, term::SharedRow>> changed_region_rows;
  // What the terminal hands on from the program in place of replies: its
  // last clipboard write (OSC 52), as data. The terminal answers no query,
  // so nothing here is ever written back into the session.
  std::optional<std::string> clipboard;
  // The program's desktop notifications since the last frame (OSC 9, 777).
  std::vector<term::TermEvent> notices;
  std::uint32_t scrollback_rows = 0;
  std::uint32_t history_in_view = 0;
  std::uint32_t region_count = 0;
  std::uint16_t rows = 0, columns = 0;
  std::uint16_t cursor_column = 0, cursor_row = 0;
  std::uint16_t region_top = 0, region_bottom = 0;
  bool full = false;
  bool cursor_hidden = false;
  bool cursor_blink = false;
  bool notified = false;
  bool alternate = false;
  bool application_cursor_keys = false;
  bool bracketed_paste = false;
  bool history_reset = false;
  std::uint8_t cursor_shape = 0;
  std::uint8_t mouse_reporting = 0;
};

// Nothing (and the bookkeeping untouched) without a terminal. `force` asks
// for a full redraw.
std::optional<ViewFrame> session_view_frame(term::TermEmulator* term, ViewBook& book, bool force);

}  // namespace tamba::core::view
