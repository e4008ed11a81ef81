// The terminal facade: creation, the write path, getters, grid references
// and tracked positions over the state machine in detail/.
#include "tamba-termkit/terminal.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tamba-base/text.hpp"
#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit {

using detail::Line;
using detail::State;

// Each method works on the one State that the constructor allocates and the terminal owns. Bytes
// change it through detail::feed, a new size through detail::resize_screens, and the getters read
// it back as plain values. The take_ methods hand over what has gathered in a field and leave that
// field empty, so a second call in a row finds nothing. A GridRef points straight into a stored
// line, while a pin keeps only a row number and a column, which pin_point turns back into a point
// against the current history.
Terminal::Terminal() : s_(std::make_unique<State>()) {}
Terminal::~Terminal() = default;

Result Terminal::create(uint16_t cols, uint16_t rows, const TerminalOptions& options,
                        std::unique_ptr<Terminal>& out) {
  if (cols == 0 || rows == 0) return Result::InvalidValue;
  std::unique_ptr<Terminal> t(new Terminal());
  State& s = *t->s_;
  s.opt = options;
  s.cols = cols;
  s.rows = rows;
  // A byte budget of 0 wins over scrollback_lines: 500 lines with 0 bytes gives a cap of 0. Other
  // budgets are not looked at here, and with no line count the cap is the largest uint64_t.
  if (options.scrollback_bytes && *options.scrollback_bytes == 0)
    s.history_cap = 0;
  else
    s.history_cap = options.scrollback_lines.value_or(std::numeric_limits<uint64_t>::max());
  detail::full_reset(s);
  // Cleared after full_reset, so reset_count() starts at 0 for a new terminal whatever the reset
  // did to the counter.
  s.resets = 0;
  // The caller's pointer is replaced only here, so a failed create leaves it as it was.
  out = std::move(t);
  return Result::Success;
}

void Terminal::write(std::string_view bytes) { detail::feed(*s_, bytes); }

Result Terminal::resize(uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0) return Result::InvalidValue;
  if (cols == s_->cols && rows == s_->rows) return Result::Success;
  detail::resize_screens(*s_, cols, rows);
  return Result::Success;
}

uint16_t Terminal::cols() const { return s_->cols; }
uint16_t Terminal::rows() const { return s_->rows; }

CursorState Terminal::cursor() const {
  const auto& sc = s_->scr();
  return CursorState{sc.x, sc.y, s_->dec(25), sc.pending_wrap};
}

ActiveScreen Terminal::active_screen() const {
  return s_->alt_active ? ActiveScreen::Alternate : ActiveScreen::Primary;
}

// The alternate screen keeps no scrollback: its rows are the screen alone,
// whatever the primary screen holds above its own.
uint64_t Terminal::scrollback_rows() const { return s_->alt_active ? 0 : s_->history.size(); }
std::string_view Terminal::title() const { return s_->title; }
uint8_t Terminal::kitty_flags() const { return s_->scr().kitty_flags(); }
MouseShape Terminal::mouse_shape() const { return s_->mouse_shape; }

bool Terminal::mode(uint16_t mode, bool ansi) const {
  // ANSI and DEC numbers are separate spaces: 4 with ansi true reads insert_mode, while 4 with
  // ansi false asks for DEC mode 4.
  if (ansi) return mode == 4 ? s_->insert_mode : mode == 20 ? s_->newline_mode : false;
  return s_->dec(mode);
}

Result Terminal::set_mode(uint16_t mode, bool value, bool ansi) {
  // The ANSI numbers accepted must match the two that mode() reads; for DEC modes a negative index
  // marks an unknown one.
  if (ansi ? (mode != 4 && mode != 20) : detail::dec_mode_index(mode) < 0)
    return Result::Unsupported;
  // The order matters: close_cluster must see the state under the old modes, before apply_mode
  // changes them.
  detail::close_cluster(*s_);
  detail::apply_mode(*s_, mode, ansi, value);
  return Result::Success;
}

Result Terminal::set_title(std::string_view title) {
  // The limit counts bytes, not characters; a longer title is cut and the call still succeeds.
  s_->title.assign(title.substr(0, 4096));
  return Result::Success;
}

CursorStyle Terminal::cursor_visual_style() const {
  if (s_->cursor_style_set) return s_->cursor_style;
  return s_->opt.default_cursor_style.value_or(CursorStyle::Block);
}

KeyModes Terminal::key_modes() const {
  return KeyModes{s_->dec(1), s_->dec(66), s_->dec(1036), kitty_flags()};
}

MouseModes Terminal::mouse_modes() const {
  MouseModes m;
  // These modes are separate flags and several can be set at once, so the test runs from the
  // widest tracking down: with 1000 and 1003 both set the result is Any.
  if (s_->dec(1003))
    m.tracking = MouseTracking::Any;
  else if (s_->dec(1002))
    m.tracking = MouseTracking::Button;
  else if (s_->dec(1000))
    m.tracking = MouseTracking::Normal;
  else if (s_->dec(9))
    m.tracking = MouseTracking::X10;
  // The format is chosen the same way and independently of the tracking; with 1006 and 1016 both
  // set it is SgrPixels, and with none set it stays X10.
  if (s_->dec(1016))
    m.format = MouseFormat::SgrPixels;
  else if (s_->dec(1006))
    m.format = MouseFormat::Sgr;
  else if (s_->dec(1015))
    m.format = MouseFormat::Urxvt;
  else if (s_->dec(1005))
    m.format = MouseFormat::Utf8;
  return m;
}

uint64_t Terminal::take_bell_count() { return std::exchange(s_->bells, 0); }
std::vector<Notification> Terminal::take_notifications() {
  return std::exchange(s_->notifications, {});
}
std::optional<std::string> Terminal::take_clipboard() { return std::exchange(s_->clipboard, {}); }
std::optional<ProgressReport> Terminal::take_progress() { return std::exchange(s_->progress, {}); }
std::string Terminal::take_pty_reply() { return std::exchange(s_->reply, {}); }
uint64_t Terminal::reset_count() const { return s_->resets; }

namespace {

// The row a point names, or null.
const Line* line_at(const State& s, PointTag tag, uint32_t y) {
  const auto& grid = s.scr().grid;
  // With the alternate screen on, Screen points start at its own grid and History points name
  // nothing.
  const uint64_t hist = s.alt_active ? 0 : s.history.size();
  switch (tag) {
    case PointTag::Active:
    case PointTag::Viewport:
      return y < grid.size() ? &grid[y] : nullptr;
    case PointTag::Screen:
      if (y < hist) return &s.history[y];
      // Here y is at least hist, so the subtraction cannot wrap. With 100 history rows and a grid
      // of 24, y 99 is the last history row, 100 is grid row 0, 123 is grid row 23 and 124 gives
      // null.
      return y - hist < grid.size() ? &grid[y - hist] : nullptr;
    case PointTag::History:
      return y < hist ? &s.history[y] : nullptr;
  }
  return nullptr;
}

// Tracked rows are numbered from the first row ever kept on the primary
// screen: number = rows dropped so far + SCREEN row.
std::optional<uint64_t> pin_row(const State& s, Point p) {
  uint64_t hist = s.history.size();
  uint64_t screen_y;
  switch (p.tag) {
    case PointTag::Active:
    case PointTag::Viewport:
      if (p.y >= s.rows) return std::nullopt;
      screen_y = hist + p.y;
      break;
    case PointTag::History:
      if (p.y >= hist) return std::nullopt;
      screen_y = p.y;
      break;
    default:
      if (p.y >= hist + s.rows) return std::nullopt;
      screen_y = p.y;
      break;
  }
  if (p.x >= s.cols) return std::nullopt;
  // Adding the dropped rows keeps the number valid while the history moves. With 50 dropped and
  // 100 kept, active row 3 becomes 50 + 103 = 153; once 60 are dropped, pin_point finds it at
  // screen row 93.
  return s.evicted + screen_y;
}

}  // namespace

std::optional<GridRef> Terminal::grid_ref(Point point) const {
  const Line* l = line_at(*s_, point.tag, point.y);
  // The column is checked against the row's own cells, which the GridRef methods then index
  // without another check.
  if (!l || point.x >= l->cells.size()) return std::nullopt;
  GridRef r;
  r.term_ = this;
  r.line_ = l;
  r.x_ = point.x;
  return r;
}

Result Terminal::pin_new(Point point, uint32_t& slot) {
  auto row = pin_row(*s_, point);
  if (!row) return Result::InvalidValue;
  auto& pins = s_->pins;
  // The first freed slot is reused before the table grows, so OutOfMemory comes only when all 4096
  // slots are in use.
  auto it = std::find_if(pins.begin(), pins.end(), [](const detail::Pin& p) { return !p.used; });
  if (it == pins.end()) {
    if (pins.size() >= 4096) return Result::OutOfMemory;
    // Inserting may move the vector's storage, so the iterator must be taken from the result.
    it = pins.insert(pins.end(), detail::Pin{});
  }
  *it = detail::Pin{true, *row, point.x};
  slot = static_cast<uint32_t>(it - pins.begin());
  return Result::Success;
}

Result Terminal::pin_move(uint32_t slot, Point point) {
  if (slot >= s_->pins.size() || !s_->pins[slot].used) return Result::InvalidValue;
  auto row = pin_row(*s_, point);
  // Nothing has been written yet, so a bad point leaves the pin where it was.
  if (!row) return Result::InvalidValue;
  s_->pins[slot].row = *row;
  s_->pins[slot].x = point.x;
  return Result::Success;
}

std::optional<Point> Terminal::pin_point(uint32_t slot, PointTag tag) const {
  if (slot >= s_->pins.size() || !s_->pins[slot].used) return std::nullopt;
  const State& s = *s_;
  const detail::Pin& p = s.pins[slot];
  uint64_t hist = s.history.size();
  // A row dropped from the history leaves its pin on the oldest row.
  uint64_t screen_y = p.row > s.evicted ? p.row - s.evicted : 0;
  // A pin below the last row reads as the last row. The row count is never 0, since create and
  // resize refuse it, so the subtraction holds.
  screen_y = std::min<uint64_t>(screen_y, hist + s.rows - 1);
  uint16_t x = std::min<uint16_t>(p.x, s.cols - 1);
  switch (tag) {
    case PointTag::Screen:
      return Point{tag, x, static_cast<uint32_t>(screen_y)};
    case PointTag::History:
      // A pin outside the system asked for gives no point: with 100 history rows, screen row 105
      // is no History point but is Active row 5.
      if (screen_y >= hist) return std::nullopt;
      return Point{tag, x, static_cast<uint32_t>(screen_y)};
    case PointTag::Active:
    case PointTag::Viewport:
      if (screen_y < hist) return std::nullopt;
      return Point{tag, x, static_cast<uint32_t>(screen_y - hist)};
  }
  return std::nullopt;
}

void Terminal::pin_free(uint32_t slot) {
  // The entry is only marked free, never erased, because slot numbers are indexes and the others
  // must not shift. A later pin_new may hand out the same number.
  if (slot < s_->pins.size()) s_->pins[slot].used = false;
}

void GridRef::bg_only_info(CellInfo& info, uint16_t style) const {
  // The colour of a background-only cell sits in its interned style. The lookup is done here
  // because State is only declared in the header where cell() is inline.
  info.bg = term_->s_->styles.get(style).bg;
  info.content =
      info.bg.tag == ColorTag::Rgb ? CellContentTag::BgColorRgb : CellContentTag::BgColorPalette;
}

Style GridRef::style() const { return style_ref(); }

const Style& GridRef::style_ref() const {
  // Static, so that the returned reference outlives the call. Background-only cells get this empty
  // style, and their colour is reported by cell() instead.
  static const Style plain;
  const detail::Cell& c = line_->cells[x_];
  if (c.flags & detail::cell_bg_only) return plain;
  return term_->s_->styles.get(c.style);
}

void GridRef::graphemes(std::string& out) const {
  const detail::Cell& c = line_->cells[x_];
  if (c.cp == 0) return;
  // Only Unicode scalar values become text.
  auto put = [&out](char32_t cp) {
    if (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) utf8_append(out, cp);
  };
  // The base code point goes first and the rest of the cluster follows in stored order; text
  // already in the string is kept.
  put(c.cp);
  if (c.flags & detail::cell_grapheme)
    if (const auto* e = line_->extra_at(x_))
      for (char32_t cp : *e) put(cp);
}

std::optional<std::string_view> GridRef::hyperlink_uri() const {
  uint16_t id = line_->cells[x_].link;
  if (id == 0) return std::nullopt;
  return std::string_view(term_->s_->links.get(id));
}

SemanticPrompt GridRef::row_semantic_prompt() const { return line_->prompt; }
bool GridRef::row_wrapped() const { return line_->wrapped; }

// The cases are the negative values of Result. Any other number, 0 included, falls to the default
// text, which ends in the number itself.
std::string result_text(int code) {
  switch (code) {
    case -1:
      return "out of memory";
    case -2:
      return "invalid value";
    case -3:
      return "out of space";
    case -4:
      return "no value";
    case -5:
      return "I/O error";
    case -6:
      return "limit exceeded";
    case -7:
      return "rejected";
    case -8:
      return "unsupported";
    default:
      return "libghostty-vt error " + std::to_string(code);
  }
}

}  // namespace tamba::termkit
