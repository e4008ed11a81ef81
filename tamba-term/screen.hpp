// Readers over a headless terminal: the visible screen, or a window of the
// scrollback followed by the screen. Row indexes count from the reader's
// first row; the small state the view shows (cursor, modes, pointer) is read
// through them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamba-term/lib.hpp"
#include "tamba-term/rows.hpp"

namespace tamba::term {

struct TermReader {
  const TermEmulator* term = nullptr;
  termkit::PointTag tag = termkit::PointTag::Active;
  std::uint32_t first = 0;
  std::uint32_t rows = 0;
  std::uint16_t cols = 0;
  std::uint32_t history = 0;  // rows of scrollback above the screen
};

TermReader term_screen_reader(const TermEmulator& t);
// The last min(n, scrollback) rows of the scrollback followed by the screen.
TermReader term_history_window(const TermEmulator& t, std::uint32_t n);

bool term_cursor_visible(const TermReader& r);
std::pair<std::uint16_t, std::uint16_t> term_cursor_pos(const TermReader& r);  // x, y
bool term_alt_screen(const TermReader& r);
bool term_row_is_prompt(const TermReader& r, std::uint32_t row);
// The row's text goes on in the next row (it was wrapped, not ended).
bool term_row_wrapped(const TermReader& r, std::uint32_t row);
StyledRow term_row_cells(const TermReader& r, std::uint32_t row);
std::pair<std::string, bool> term_row_text(const TermReader& r, std::uint32_t row,
                                           std::uint16_t limit);
bool term_cursor_keys_app(const TermReader& r);
bool term_bracketed_paste(const TermReader& r);

struct CursorShape {
  bool blinking = false;
  std::uint8_t shape = 0;  // 0 block, 1 underline, 2 bar
  bool operator==(const CursorShape&) const = default;
};
// None for a hollow block.
std::optional<CursorShape> term_cursor_shape(const TermReader& r);
// The CSS cursor keyword; empty for the text pointer.
std::string_view term_mouse_shape_css(const TermReader& r);
std::string_view mouse_shape_css(std::uint8_t shape) noexcept;

// Styled rows of the scrollback from `first` to its end.
std::vector<StyledRow> term_history_rows(const TermEmulator& t, std::uint64_t first);
// One byte per scrollback row from `first`: 0 none, 1 prompt, 2 continuation.
std::string term_history_prompts(const TermEmulator& t, std::uint64_t first);

}  // namespace tamba::term
