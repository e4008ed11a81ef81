/*
 * Feeds a program's bytes to a terminal model and turns what the model recorded into an event
 * queue, a clipboard slot, a progress report and history counters. A new terminal starts empty, a
 * restored one replays a snapshot through the same model, and live updates write first and collect
 * the effects afterwards. A write or resize must be followed by a new content version and by work
 * on the history pin, or readers would miss the change. The history generation moves on when rows
 * can no longer be counted from where they were.
 */
#include "tamba-term/lib.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "tamba-base/text.hpp"
#include "tamba-term/notify.hpp"
#include "tamba-term/row_build.hpp"

namespace tamba::term {

namespace tk = tamba::termkit;

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::uint16_t clamp_dim(std::uint16_t v, std::uint16_t max) {
  return std::clamp<std::uint16_t>(v, 1, max);
}

void push_event(TermEmulator& t, TermEvent e) {
  // With eight events waiting, a ninth pushes out the oldest, so a reader that drains late gets
  // the newest ones.
  if (t.events.size() >= kEventQueueMax) t.events.erase(t.events.begin());
  t.events.push_back(std::move(e));
}

constexpr std::string_view kHideCursor = "\x1b[?25l";

// Drops whatever the kit recorded for the program's requests so far.
void discard_requests(TermEmulator& t) {
  // The results are ignored because taking them is what empties the kit. Noting the reset count
  // keeps a reset inside the replay from ending progress at the next update.
  t.kit->take_bell_count();
  t.kit->take_notifications();
  t.kit->take_clipboard();
  t.kit->take_progress();
  t.kit->take_pty_reply();
  t.resets_seen = t.kit->reset_count();
}

}  // namespace

TermEmulator::TermEmulator(std::unique_ptr<tk::Terminal> k, std::uint64_t history,
                           const MonoClock& c)
    : kit(std::move(k)),
      region(history),
      history_lines(history),
      clock(&c),
      content_version(detail::next_content_version()) {}

tk::TerminalOptions term_kit_options(std::uint64_t history_lines) {
  tk::TerminalOptions o;
  if (history_lines != 0)
    o.scrollback_lines = history_lines;
  else
    o.scrollback_bytes = 0;
  o.kitty_image_storage_limit = 0;
  o.version_text = "Ovrel 1.1.27";
  o.continuation_max_bytes = 65536;
  o.foreground = tk::ColorRgb{230, 230, 230};
  o.background = tk::ColorRgb{20, 20, 23};
  o.answer_program = false;
  o.keep_clipboard_writes = true;
  o.default_cursor_style = tk::CursorStyle::BlockHollow;
  return o;
}

std::unique_ptr<TermEmulator> term_new(std::uint16_t rows, std::uint16_t cols,
                                       std::uint64_t history_lines, const MonoClock* clock) {
  rows = clamp_dim(rows, kRowsMax);
  cols = clamp_dim(cols, kColsMax);
  std::unique_ptr<tk::Terminal> kit;
  if (tk::Terminal::create(cols, rows, term_kit_options(history_lines), kit) !=
          tk::Result::Success ||
      !kit)
    fatal("a terminal (out of memory?)");
  // The terminal keeps a pointer to the clock, so a clock passed in must outlive it.
  auto t = std::make_unique<TermEmulator>(std::move(kit), history_lines,
                                          clock ? *clock : steady_mono_clock());
  t->resets_seen = t->kit->reset_count();
  detail::history_pin_update(*t);
  return t;
}

std::unique_ptr<TermEmulator> term_restore(const TermSnapshot& snap, std::uint64_t history_lines,
                                           const MonoClock* clock) {
  auto t = term_new(snap.rows, snap.cols, history_lines, clock);
  if (!snap.history.empty()) {
    std::string bytes;
    for (std::size_t i = 0; i < snap.history.size(); ++i) {
      // Resetting the style on both sides of a line keeps its colours out of the next one.
      bytes += "\x1b[0m";
      bytes += snap.history[i];
      const bool last = i + 1 == snap.history.size();
      bytes += last && snap.tail ? "\x1b[0m\xe3\x80\x80" : "\x1b[0m\r\n";
    }
    const std::uint16_t rows = term_size(*t).first;
    // Pushes all replayed text into the scrollback before the screen is drawn. At 24 rows, one
    // closed history line leaves the cursor on row 2; 22 breaks bring it to row 24 and the 23rd
    // scrolls the line out.
    for (std::uint16_t i = 1; i < rows; ++i) bytes += "\r\n";
    t->kit->write(bytes);
  }
  t->kit->write(snap.screen);
  if (!snap.title.empty()) (void)t->kit->set_title(snap.title);
  t->content_version = detail::next_content_version();
  // The replayed bytes are history: their bells, notifications, clipboard
  // writes and progress reports were shown when they first happened.
  discard_requests(*t);
  // Starts a new generation with zero added rows, so the replay does not count as growth.
  detail::history_pin_reset(*t);

  RegionSnapshot region;
  if (history_lines != 0 && t->kit->active_screen() == tk::ActiveScreen::Alternate) {
    std::size_t longest = 0;
    for (const auto& line : snap.region_history) longest = std::max(longest, line.size());
    // Sizes are in bytes and include escape sequences, so this errs towards wide rows. On 80
    // columns a longest line of 300 bytes gives 300, and one of 5000 gives 1000.
    const std::uint32_t width = std::max<std::uint32_t>(
        t->kit->cols(), static_cast<std::uint32_t>(std::min<std::size_t>(longest, kColsMax)));
    // Keeps the newest lines: 1200 lines with room for 1000 skip the first 200.
    const std::size_t skip =
        snap.region_history.size() > history_lines ? snap.region_history.size() - history_lines : 0;
    std::vector<std::string> lines(snap.region_history.begin() + static_cast<std::ptrdiff_t>(skip),
                                   snap.region_history.end());
    region.history = term_lines_to_rows(lines, width);
    region.band_top = snap.band_top;
    region.band_bottom = snap.band_bottom;
    region.scrolled_back = snap.scrolled_back;
    t->region.restore(std::move(region));
    // The restored tracker has history but no frame yet, so the current screen is analysed at
    // once.
    detail::region_analyze_now(*t);
  } else {
    t->region.restore({});
  }
  return t;
}

void term_resize(TermEmulator& t, std::uint16_t rows, std::uint16_t cols) {
  rows = clamp_dim(rows, kRowsMax);
  cols = clamp_dim(cols, kColsMax);
  // An unchanged size, compared after clamping, leaves the version and the history generation
  // alone.
  if (rows == t.kit->rows() && cols == t.kit->cols()) return;
  if (t.reflow) {
    (void)t.kit->resize(cols, rows);
  } else {
    // Without reflow the kit resizes with autowrap off; the program's own setting is saved here
    // and put back afterwards.
    const bool autowrap = t.kit->mode(7);
    (void)t.kit->set_mode(7, false);
    (void)t.kit->resize(cols, rows);
    (void)t.kit->set_mode(7, autowrap);
  }
  t.content_version = detail::next_content_version();
  detail::history_pin_reset(t);
}

void term_update(TermEmulator& t, std::string_view bytes) {
  t.kit->write(bytes);
  t.content_version = detail::next_content_version();
  const bool hide_in_bytes = bytes.find(kHideCursor) != std::string_view::npos;
  if (hide_in_bytes) t.hide_seen = true;
  // A hide seen since the cursor was last visible, with the cursor now visible again, marks a
  // program that hides it to draw. Both may come in one write or in separate ones, since hide_seen
  // lasts until the cursor shows. Writes that end with it hidden are counted, and the count stops
  // at its maximum instead of wrapping to zero.
  if (t.kit->cursor().visible) {
    t.feeds_while_hidden = 0;
    if (t.hide_seen) t.hides_cursor_to_draw = true;
    t.hide_seen = false;
  } else if (t.feeds_while_hidden != std::numeric_limits<std::uint32_t>::max()) {
    ++t.feeds_while_hidden;
  }
  detail::history_pin_update(t);
  if (t.history_lines != 0) {
    if (t.kit->active_screen() == tk::ActiveScreen::Alternate)
      detail::feed_schedule(t, hide_in_bytes);
    else if (!t.region.empty())
      t.region.clear();
  }
  // A terminal reset ends the progress report. This comes before the new report is taken below,
  // which would otherwise be wiped too.
  if (t.kit->reset_count() != t.resets_seen) {
    t.resets_seen = t.kit->reset_count();
    t.progress.reset();
  }
  // More bells than the queue holds would only push each other out, so the loop is capped. A
  // default event is a bell.
  const std::uint64_t bells = std::min<std::uint64_t>(t.kit->take_bell_count(), kEventQueueMax);
  for (std::uint64_t i = 0; i < bells; ++i) push_event(t, {});
  for (auto& n : t.kit->take_notifications()) {
    TermEvent e{TermEvent::Kind::Notification, notify_text_clean(n.title, kNotifyTitleChars),
                notify_text_clean(n.body, kNotifyBodyChars)};
    if (!e.title.empty() || !e.body.empty()) push_event(t, std::move(e));
  }
  if (auto p = t.kit->take_progress()) {
    std::optional<std::uint8_t> pct;
    // A negative value means no percentage was given; 150 becomes 100.
    if (p->progress >= 0) pct = static_cast<std::uint8_t>(std::min<int>(p->progress, 100));
    // A state this system does not know ends the report.
    const auto state =
        static_cast<std::uint8_t>(p->state) < 5 ? p->state : tk::ProgressState::Remove;
    switch (state) {
      case tk::ProgressState::Remove:
        t.progress.reset();
        break;
      case tk::ProgressState::Set:
        t.progress = TermProgress{0, pct};
        break;
      case tk::ProgressState::Error:
        t.progress = TermProgress{1, pct};
        break;
      case tk::ProgressState::Indeterminate:
        t.progress = TermProgress{2, std::nullopt};
        break;
      case tk::ProgressState::Pause:
        t.progress = TermProgress{3, pct};
        break;
    }
  }
  // An oversized write is dropped and the earlier unread text stays; an accepted one replaces it.
  if (auto clip = t.kit->take_clipboard(); clip && clip->size() <= kClipboardMax)
    t.clipboard = utf8_lossy(*clip);
}

std::vector<TermEvent> term_drain_events(TermEmulator& t) { return std::exchange(t.events, {}); }

std::optional<std::string> term_take_clipboard(TermEmulator& t) {
  return std::exchange(t.clipboard, std::nullopt);
}

std::pair<std::uint16_t, std::uint16_t> term_size(const TermEmulator& t) {
  return {t.kit->rows(), t.kit->cols()};
}

std::string term_title(const TermEmulator& t) { return utf8_lossy(t.kit->title()); }

std::uint64_t term_scrollback_rows(const TermEmulator& t) { return t.kit->scrollback_rows(); }

std::pair<std::uint64_t, std::uint64_t> term_history_counters(const TermEmulator& t) {
  return {t.history_generation, t.rows_added};
}

namespace detail {

// Terminals share this counter, so it is atomic. Relaxed order is enough because only distinct
// values matter, not the order of other memory.
std::uint64_t next_content_version() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Puts the pin on the top row of the active area, just below the scrollback, reusing its slot if
// there is one. On failure the pin is given up and a new generation begins, as later growth has
// nothing to be measured from.
void repin(TermEmulator& t) {
  const tk::Point top{tk::PointTag::Active, 0, 0};
  tk::Result r = tk::Result::Success;
  if (t.history_pin) {
    r = t.kit->pin_move(*t.history_pin, top);
  } else {
    std::uint32_t slot = 0;
    r = t.kit->pin_new(top, slot);
    if (r == tk::Result::Success) t.history_pin = slot;
  }
  if (r != tk::Result::Success) {
    if (t.history_pin) t.kit->pin_free(*t.history_pin);
    t.history_pin.reset();
    ++t.history_generation;
    t.rows_added = 0;
  }
}

}  // namespace

void history_pin_update(TermEmulator& t) {
  // The pin stays on the main screen's row meanwhile, and counting resumes from it when that
  // screen is back.
  if (t.kit->active_screen() == tk::ActiveScreen::Alternate) return;
  const std::uint64_t a = t.kit->scrollback_rows();
  std::optional<std::uint64_t> c;
  if (t.history_pin) {
    if (auto p = t.kit->pin_point(*t.history_pin, tk::PointTag::Screen)) c = p->y;
  }
  // The pin sat at the scrollback's end after the last update, so the rows now above the active
  // area and past it are new. With 1000 rows kept and full, five more leave the size at 1000 but
  // move the pin to 995, which still gives five. A pin that is lost, or has dropped to row 0, may
  // have missed rows, so the count restarts under a new generation. The very first call has no pin
  // and changes neither.
  if (!c || (*c < t.last_scrollback_rows && *c == 0)) {
    if (t.history_pin || c) {
      ++t.history_generation;
      t.rows_added = 0;
    }
  } else {
    t.rows_added += a > *c ? a - *c : 0;
  }
  t.last_scrollback_rows = a;
  repin(t);
}

void history_pin_reset(TermEmulator& t) {
  ++t.history_generation;
  t.rows_added = 0;
  if (t.kit->active_screen() == tk::ActiveScreen::Alternate) return;
  t.last_scrollback_rows = t.kit->scrollback_rows();
  repin(t);
}

}  // namespace detail

}  // namespace tamba::term
