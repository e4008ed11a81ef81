// The headless terminal of one session: a terminal model fed with the bytes
// the program on the computer wrote, so the device can draw the screen, read
// the history, catch bells, notifications, progress and clipboard writes,
// and encode keys under the program's modes. It never answers the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-term/clock.hpp"
#include "tamba-term/region.hpp"
#include "tamba-term/rows.hpp"
#include "tamba-termkit/key.hpp"
#include "tamba-termkit/terminal.hpp"

namespace tamba::term {

inline constexpr std::size_t kEventQueueMax = 8;
inline constexpr std::size_t kClipboardMax = 1'048'576;
inline constexpr std::uint16_t kRowsMax = 500;
inline constexpr std::uint16_t kColsMax = 1000;

struct TermEvent {
  enum class Kind : std::uint8_t { Bell, Notification } kind = Kind::Bell;
  std::string title, body;
  bool operator==(const TermEvent&) const = default;
};

// kind 0 normal, 1 error, 2 indeterminate, 3 paused.
struct TermProgress {
  std::uint8_t kind = 0;
  std::optional<std::uint8_t> percent;
  bool operator==(const TermProgress&) const = default;
};

// What the computer sends when the device attaches.
struct TermSnapshot {
  std::uint16_t rows = 24, cols = 80;
  std::vector<std::string> history;  // text lines that may hold SGR
  std::string screen;
  std::string title;
  bool tail = false;  // the last history line continues on the screen
  std::vector<std::string> region_history;
  std::uint16_t band_top = 0, band_bottom = 0;
  std::uint32_t scrolled_back = 0;
};

struct KeyEncoderPair {
  termkit::KeyEncoder encoder;
  termkit::KeyEvent event;
};

struct TermEmulator {
  TermEmulator(std::unique_ptr<termkit::Terminal> kit, std::uint64_t history,
               const MonoClock& clock);

  std::optional<std::uint32_t> history_pin;
  std::uint64_t history_generation = 0;
  std::uint64_t rows_added = 0;
  std::uint64_t last_scrollback_rows = 0;
  std::optional<KeyEncoderPair> key_encoder;
  std::unique_ptr<termkit::Terminal> kit;
  RegionTracker region;
  std::vector<TermEvent> events;
  std::optional<std::string> clipboard;
  std::optional<TermProgress> progress;
  std::uint64_t history_lines;
  std::uint64_t resets_seen = 0;
  std::uint32_t feeds_while_hidden = 0;
  bool hides_cursor_to_draw = false;
  bool hide_seen = false;
  bool reflow = false;
  const MonoClock* clock;
  // A new process-wide value after every write, resize and title change, so
  // a reader can tell that nothing on the screen moved since it last looked.
  std::uint64_t content_version;
};

// The kit options every terminal of this system uses, for a history of n rows.
termkit::TerminalOptions term_kit_options(std::uint64_t history_lines);

// Rows clamped to 1-500, columns to 1-1000. `clock` times the region
// analysis; the machine's steady clock when absent.
std::unique_ptr<TermEmulator> term_new(std::uint16_t rows, std::uint16_t cols,
                                       std::uint64_t history_lines,
                                       const MonoClock* clock = nullptr);
// Rebuilds from a snapshot. What the replayed bytes ask for (bells,
// notifications, clipboard, progress) is old news and is dropped.
std::unique_ptr<TermEmulator> term_restore(const TermSnapshot& snap, std::uint64_t history_lines,
                                           const MonoClock* clock = nullptr);
void term_resize(TermEmulator& t, std::uint16_t rows, std::uint16_t cols);
void term_update(TermEmulator& t, std::string_view bytes);

std::vector<TermEvent> term_drain_events(TermEmulator& t);
std::optional<std::string> term_take_clipboard(TermEmulator& t);
std::pair<std::uint16_t, std::uint16_t> term_size(const TermEmulator& t);  // rows, cols
std::string term_title(const TermEmulator& t);
std::uint64_t term_scrollback_rows(const TermEmulator& t);
// (history generation, rows added)
std::pair<std::uint64_t, std::uint64_t> term_history_counters(const TermEmulator& t);

// True while the program is mid-redraw: synchronized output (mode 2026), or
// a learned hide-to-draw with the cursor hidden for fewer than 8 feeds.
bool term_output_held(const TermEmulator& t);
// The deferred region analysis, run when the screen is about to be shown.
void term_region_refresh(TermEmulator& t);

namespace detail {
std::uint64_t next_content_version();
void history_pin_update(TermEmulator& t);
void history_pin_reset(TermEmulator& t);
void feed_schedule(TermEmulator& t, bool hide_in_bytes);
void region_analyze_now(TermEmulator& t);
}  // namespace detail

}  // namespace tamba::term
