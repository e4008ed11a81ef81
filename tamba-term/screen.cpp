/*
 * Gives read access to a terminal's grid, cursor, modes and scrollback. KitScreen shows the active
 * grid to the region analysis, while a TermReader is a window made of a row tag, a first row and a
 * size. Functions that read a row through a reader add its first row to the row they are given, so
 * the same calls serve the live screen and a window that begins in the scrollback. A reader points
 * at its emulator and must not outlive it; its size is taken when it is made and does not follow a
 * later resize.
 */
#include "tamba-term/screen.hpp"

#include <array>

#include "tamba-term/row_build.hpp"
#include "tamba-term/screen_source.hpp"

namespace tamba::term {

namespace tk = tamba::termkit;

std::uint16_t KitScreen::rows() const { return kit_.rows(); }
std::uint16_t KitScreen::cols() const { return kit_.cols(); }

std::string KitScreen::row_text(std::uint16_t row, std::uint16_t limit) const {
  return term_row_plain(kit_, tk::PointTag::Active, row, limit).first;
}

Runs KitScreen::row_runs(std::uint16_t row) const {
  return term_row_build(kit_, tk::PointTag::Active, row, kit_.cols(), false).runs;
}

bool KitScreen::left_border_at(std::uint16_t col, std::uint16_t row) const {
  const auto ref = kit_.grid_ref({tk::PointTag::Active, col, row});
  // A position the grid cannot resolve counts as no border.
  if (!ref) return false;
  const tk::CellInfo c = ref->cell();
  return c.has_text && c.wide != tk::CellWide::SpacerTail && is_left_border_char(c.codepoint);
}

TermReader term_screen_reader(const TermEmulator& t) {
  return {&t, tk::PointTag::Active, 0, t.kit->rows(), t.kit->cols(), 0};
}

// The newest n scrollback rows followed by the screen. With 500 rows of scrollback, n of 100 and a
// 24-row screen, the window starts at row 400 and has 124 rows. An n above the scrollback is
// lowered to it, and with no history to show the result is the plain screen reader.
TermReader term_history_window(const TermEmulator& t, std::uint32_t n) {
  const std::uint64_t sb = t.kit->scrollback_rows();
  const auto h = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, sb));
  if (h == 0) return term_screen_reader(t);
  return {&t,
          tk::PointTag::Screen,
          static_cast<std::uint32_t>(sb - h),
          h + t.kit->rows(),
          t.kit->cols(),
          h};
}

bool term_cursor_visible(const TermReader& r) { return r.term->kit->cursor().visible; }

// This is the kit's own position: the history rows of a window are not added to it.
std::pair<std::uint16_t, std::uint16_t> term_cursor_pos(const TermReader& r) {
  const tk::CursorState c = r.term->kit->cursor();
  return {c.x, c.y};
}

bool term_alt_screen(const TermReader& r) {
  return r.term->kit->active_screen() == tk::ActiveScreen::Alternate;
}

bool term_row_is_prompt(const TermReader& r, std::uint32_t row) {
  // A row that cannot be resolved is reported as no prompt.
  const auto ref = r.term->kit->grid_ref({r.tag, 0, r.first + row});
  return ref && ref->row_semantic_prompt() == tk::SemanticPrompt::Prompt;
}

bool term_row_wrapped(const TermReader& r, std::uint32_t row) {
  const auto ref = r.term->kit->grid_ref({r.tag, 0, r.first + row});
  return ref && ref->row_wrapped();
}

StyledRow term_row_cells(const TermReader& r, std::uint32_t row) {
  return term_row_build(*r.term->kit, r.tag, r.first + row, r.cols);
}

std::pair<std::string, bool> term_row_text(const TermReader& r, std::uint32_t row,
                                           std::uint16_t limit) {
  return term_row_plain(*r.term->kit, r.tag, r.first + row, limit);
}

bool term_cursor_keys_app(const TermReader& r) { return r.term->kit->mode(1); }
bool term_bracketed_paste(const TermReader& r) { return r.term->kit->mode(2004); }

std::optional<CursorShape> term_cursor_shape(const TermReader& r) {
  auto style = r.term->kit->cursor_visual_style();
  // Values the switch does not know are drawn as a block. A hollow block gives no shape at all.
  if (static_cast<std::uint8_t>(style) > 3) style = tk::CursorStyle::Block;
  const bool blink = r.term->kit->mode(12);
  switch (style) {
    case tk::CursorStyle::BlockHollow:
      return std::nullopt;
    case tk::CursorStyle::Block:
      return CursorShape{blink, 0};
    case tk::CursorStyle::Underline:
      return CursorShape{blink, 1};
    case tk::CursorStyle::Bar:
      return CursorShape{blink, 2};
  }
  return std::nullopt;
}

std::string_view mouse_shape_css(std::uint8_t shape) noexcept {
  // Indexed by the kit's shape number, so the order must not change: 3 gives "pointer". Numbers
  // from 34 up give an empty view.
  static constexpr std::array<std::string_view, 34> kCss = {
      "default",     "context-menu", "help",       "pointer",    "progress",
      "wait",        "cell",         "crosshair",  "",           "vertical-text",
      "alias",       "copy",         "move",       "no-drop",    "not-allowed",
      "grab",        "grabbing",     "all-scroll", "col-resize", "row-resize",
      "n-resize",    "e-resize",     "s-resize",   "w-resize",   "ne-resize",
      "nw-resize",   "se-resize",    "sw-resize",  "ew-resize",  "ns-resize",
      "nesw-resize", "nwse-resize",  "zoom-in",    "zoom-out"};
  return shape < kCss.size() ? kCss[shape] : std::string_view{};
}

std::string_view term_mouse_shape_css(const TermReader& r) {
  return mouse_shape_css(static_cast<std::uint8_t>(r.term->kit->mouse_shape()));
}

std::vector<StyledRow> term_history_rows(const TermEmulator& t, std::uint64_t first) {
  std::vector<StyledRow> out;
  const std::uint64_t sb = t.kit->scrollback_rows();
  // Row 0 is the start of the history, so a first at or past its row count gives an empty result.
  for (std::uint64_t y = first; y < sb; ++y)
    out.push_back(term_row_build(*t.kit, tk::PointTag::History, static_cast<std::uint32_t>(y),
                                 t.kit->cols()));
  return out;
}

// One byte for each row, in the order term_history_rows uses for the same first, so the two can be
// matched by index. An unreadable row still adds a 0 byte to keep the positions aligned. As 0
// bytes can occur anywhere, go by the string's size and not by a terminator.
std::string term_history_prompts(const TermEmulator& t, std::uint64_t first) {
  std::string out;
  const std::uint64_t sb = t.kit->scrollback_rows();
  for (std::uint64_t y = first; y < sb; ++y) {
    const auto ref = t.kit->grid_ref({tk::PointTag::History, 0, static_cast<std::uint32_t>(y)});
    out.push_back(
        static_cast<char>(ref ? static_cast<std::uint8_t>(ref->row_semantic_prompt()) : 0));
  }
  return out;
}

}  // namespace tamba::term
