// When the region analysis runs: a program redrawing in a burst (cursor
// hidden, synchronized output) is left alone until the burst ends, and two
// analyses are at least 4 ms apart; what is skipped stays marked for the
// deferred run before the screen is shown.
#include <chrono>

#include "tamba-term/lib.hpp"
#include "tamba-term/screen_source.hpp"

namespace tamba::term {

namespace {

constexpr std::uint32_t kSkipMax = 24;
constexpr std::uint32_t kHiddenFeedsMax = 8;
constexpr Duration kAnalysisGap = std::chrono::nanoseconds(4'000'000);

}  // namespace

bool term_output_held(const TermEmulator& t) {
  if (t.kit->mode(2026)) return true;
  return t.hides_cursor_to_draw && !t.kit->cursor().visible &&
         t.feeds_while_hidden < kHiddenFeedsMax;
}

void term_region_refresh(TermEmulator& t) {
  if (t.history_lines == 0 || !t.region.changed) return;
  if (t.kit->active_screen() != termkit::ActiveScreen::Alternate) return;
  if (!t.kit->cursor().visible && t.region.hides_cursor && t.region.skip_count < kSkipMax) return;
  detail::region_analyze_now(t);
}

namespace detail {

void region_analyze_now(TermEmulator& t) {
  const KitScreen screen(*t.kit);
  t.region.analyze(screen, t.clock->now());
}

void feed_schedule(TermEmulator& t, bool hide_in_bytes) {
  RegionTracker& r = t.region;
  r.changed = true;
  if (hide_in_bytes) r.hide_seen = true;
  const bool visible = t.kit->cursor().visible;
  if (!visible && r.hides_cursor && r.skip_count < kSkipMax) {
    ++r.skip_count;
    return;
  }
  if (visible && (r.hide_seen || r.hides_cursor)) {
    r.hides_cursor = true;
    r.hide_seen = false;
    r.skip_count = 0;
    region_analyze_now(t);
    return;
  }
  const TimePoint now = t.clock->now();
  if (r.last_run && now - *r.last_run < kAnalysisGap) return;
  region_analyze_now(t);
}

}  // namespace detail

}  // namespace tamba::term
