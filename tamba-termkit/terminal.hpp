// The terminal kit's terminal: a VT state machine with its own screen model
// (primary and alternate grids, a scrollback ring, interned styles and
// links, tracked positions) fed with a program's output bytes. Output never
// depends on how the bytes were cut into writes. Nothing here answers the
// program unless `answer_program` is set, and nothing here opens links or
// touches a clipboard: those are handed to the caller as data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-termkit/detail/line.hpp"
#include "tamba-termkit/types.hpp"

namespace tamba::termkit {

namespace detail {
struct State;
}  // namespace detail

class Terminal;

struct TerminalOptions {
  // Scrollback length in rows; absent means unbounded (within memory).
  std::optional<uint64_t> scrollback_lines;
  // A byte budget for the scrollback; 0 means no scrollback at all, any other
  // value only caps it.
  std::optional<uint64_t> scrollback_bytes;
  std::optional<uint64_t> kitty_image_storage_limit;  // images are never stored
  std::optional<std::string> version_text;            // answered to XTVERSION
  uint64_t continuation_max_bytes = 65536;
  uint32_t cell_width = 0, cell_height = 0;  // pixels, for size reports
  std::optional<ColorRgb> foreground, background, cursor_color;
  bool answer_program = false;        // collect replies (see take_pty_reply)
  bool keep_clipboard_writes = true;  // keep OSC 52 writes (see take_clipboard)
  std::optional<CursorStyle> default_cursor_style;
  WidthPolicy width_policy = WidthPolicy::Graphemes;
};

struct CursorState {
  uint16_t x = 0, y = 0;
  bool visible = true;
  bool pending_wrap = false;  // last column written; the next glyph wraps
};

struct Notification {
  std::string title, body;
};

struct ProgressReport {
  ProgressState state = ProgressState::Remove;
  int8_t progress = -1;  // -1: no percent given; else 0-100
};

struct CellInfo {
  uint32_t codepoint = 0;  // first code point; 0 for an empty cell
  CellWide wide = CellWide::Narrow;
  CellContentTag content = CellContentTag::Codepoint;
  bool has_text = false;
  bool has_hyperlink = false;
  StyleColor bg;  // the cell's own background when content is BgColor*
};

// A cell of one row. Valid until the next write, resize or mode change of
// its terminal.
class GridRef {
 public:
  CellInfo cell() const;
  Style style() const;
  // Appends the cell's code points (its whole grapheme cluster) as UTF-8.
  void graphemes(std::string& out) const;
  // The OSC 8 target of the cell, as data.
  std::optional<std::string_view> hyperlink_uri() const;
  SemanticPrompt row_semantic_prompt() const;
  bool row_wrapped() const;  // the row continues on the next one
  uint16_t x() const { return x_; }

  // Walking a row without looking it up again: the cell at column `x` of
  // the same row, for `x` below row_cols().
  GridRef at(uint16_t x) const {
    GridRef r = *this;
    r.x_ = x;
    return r;
  }
  uint16_t row_cols() const { return static_cast<uint16_t>(line_->cells.size()); }
  // style() without the copy; the same object for equal styles until the
  // next write.
  const Style& style_ref() const;

 private:
  friend class Terminal;
  void bg_only_info(CellInfo& info, uint16_t style) const;
  const Terminal* term_ = nullptr;
  const detail::Line* line_ = nullptr;
  uint16_t x_ = 0;
};

inline CellInfo GridRef::cell() const {
  const detail::Cell& c = line_->cells[x_];
  CellInfo info;
  info.codepoint = c.cp;
  info.wide = c.wide;
  info.has_text = c.cp != 0;
  info.has_hyperlink = c.link != 0;
  if (c.flags & detail::cell_bg_only)
    bg_only_info(info, c.style);
  else if (c.flags & detail::cell_grapheme)
    info.content = CellContentTag::CodepointGrapheme;
  return info;
}

// Options the key and mouse encoders take from a terminal.
struct KeyModes {
  bool cursor_keys_app = false;  // DEC mode 1
  bool keypad_app = false;       // ESC = / DEC mode 66
  bool alt_esc_prefix = true;    // DEC mode 1036
  uint8_t kitty_flags = 0;
};

enum class MouseTracking : uint8_t { None = 0, X10 = 1, Normal = 2, Button = 3, Any = 4 };
enum class MouseFormat : uint8_t { X10 = 0, Utf8 = 1, Sgr = 2, Urxvt = 3, SgrPixels = 4 };

struct MouseModes {
  MouseTracking tracking = MouseTracking::None;
  MouseFormat format = MouseFormat::X10;
};

class Terminal {
 public:
  // InvalidValue for a zero dimension.
  static Result create(uint16_t cols, uint16_t rows, const TerminalOptions& options,
                       std::unique_ptr<Terminal>& out);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void write(std::string_view bytes);
  // Reflows wrapped rows when autowrap (DEC mode 7) is on. InvalidValue for
  // a zero dimension.
  Result resize(uint16_t cols, uint16_t rows);

  uint16_t cols() const;
  uint16_t rows() const;
  CursorState cursor() const;
  ActiveScreen active_screen() const;
  uint64_t scrollback_rows() const;  // 0 while the alternate screen is on
  std::string_view title() const;
  uint8_t kitty_flags() const;  // of the active screen
  MouseShape mouse_shape() const;
  // A DEC private mode (ansi false) or an ANSI mode (ansi true); unknown
  // modes read false.
  bool mode(uint16_t mode, bool ansi = false) const;
  // Unsupported for a mode this kit does not know.
  Result set_mode(uint16_t mode, bool value, bool ansi = false);
  Result set_title(std::string_view title);
  // What a renderer draws: the program's DECSCUSR choice, else the default
  // cursor style option, else a block.
  CursorStyle cursor_visual_style() const;

  KeyModes key_modes() const;
  MouseModes mouse_modes() const;

  // What the program asked for since the last take.
  uint64_t take_bell_count();
  std::vector<Notification> take_notifications();  // OSC 9 / OSC 777
  std::optional<std::string> take_clipboard();     // OSC 52 text, decoded
  std::optional<ProgressReport> take_progress();   // OSC 9;4, the latest
  std::string take_pty_reply();                    // empty unless answer_program
  uint64_t reset_count() const;                    // RIS seen

  // None when the point lies outside its coordinate system.
  std::optional<GridRef> grid_ref(Point point) const;

  // Tracked positions: a slot follows its row as it scrolls into the
  // scrollback; when the row is dropped it moves to the oldest kept row.
  Result pin_new(Point point, uint32_t& slot);
  Result pin_move(uint32_t slot, Point point);  // InvalidValue for a free slot
  std::optional<Point> pin_point(uint32_t slot, PointTag tag) const;
  void pin_free(uint32_t slot);

 private:
  Terminal();
  friend class GridRef;
  std::unique_ptr<detail::State> s_;
};

// Display text of a result code, for error messages.
std::string result_text(int code);

}  // namespace tamba::termkit
