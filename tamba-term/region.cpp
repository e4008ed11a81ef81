/*
 * Keeps a scroll history for screens that have none. Rows that left the band wait in pending_
 * until flush compares them with the band's top: those visible again are dropped, the others move
 * to history_. The frame holds the last seen rows with a hash of their text, cut at the side
 * panel's border when there is one. Appending raises a counter, while taking rows back or starting
 * over changes the generation.
 */
#include "tamba-term/region.hpp"

#include <algorithm>
#include <array>

#include "tamba-term/hash.hpp"

namespace tamba::term {

bool is_left_border_char(char32_t c) noexcept {
  static constexpr std::array<char32_t, 25> kChars = {
      0x2502, 0x2503, 0x2506, 0x2507, 0x250A, 0x250B, 0x250C, 0x250F, 0x2514,
      0x2517, 0x251C, 0x2523, 0x254E, 0x254F, 0x2551, 0x2553, 0x2554, 0x2559,
      0x255A, 0x255F, 0x2560, 0x256D, 0x2570, 0x258F, 0x2595};
  return std::find(kChars.begin(), kChars.end(), c) != kChars.end();
}

RegionTracker::RegionTracker(std::uint64_t capacity)
    : history_(capacity), blank_(std::make_shared<const Runs>()), capacity_(capacity) {}

void RegionTracker::clear() {
  // Clearing a tracker that never held history keeps the generation, so readers are not told of a
  // change.
  if (!history_.empty() || appended_ != 0) ++generation_;
  history_.clear();
  frame_.clear();
  pending_.clear();
  appended_ = 0;
  split_active_ = false;
  split_col_ = 0;
  scrolled_back_ = 0;
  frame_rows_ = frame_cols_ = 0;
  misses_ = 0;
  band_known_ = false;
  band_top_ = band_bottom_ = 0;
  awaiting_ = false;
  hold_ = 0;
  last_run.reset();
  skip_count = 0;
  hides_cursor = hide_seen = changed = false;
}

void RegionTracker::restore(RegionSnapshot snap) {
  clear();
  ++generation_;
  if (capacity_ == 0) return;
  const std::size_t skip = snap.history.size() > capacity_ ? snap.history.size() - capacity_ : 0;
  for (std::size_t i = skip; i < snap.history.size(); ++i)
    history_push(std::make_shared<const Runs>(std::move(snap.history[i])));
  // An empty or inverted band counts as unknown.
  if (snap.band_top < snap.band_bottom) {
    band_known_ = true;
    band_top_ = snap.band_top;
    band_bottom_ = snap.band_bottom;
  }
  scrolled_back_ = std::min(snap.scrolled_back, kScrolledBackMax);
}

void RegionTracker::history_push(SharedRow row) {
  if (capacity_ == 0) return;
  history_.push_back(std::move(row));
  ++appended_;
}

std::vector<std::pair<std::uint16_t, SharedRow>> RegionTracker::rows_filled() const {
  std::vector<std::pair<std::uint16_t, SharedRow>> out;
  if (!band_known_) return out;
  const std::uint16_t end = std::min<std::uint16_t>(band_bottom_, frame_.size());
  for (std::uint16_t row = band_top_; row < end; ++row) {
    const FrameRow& f = frame_[row];
    // A zero hash stands for blank text. Such a row may still have runs, for example coloured
    // blanks, and then shows itself.
    if (f.hash != 0) continue;
    if (!f.row->empty()) {
      out.emplace_back(row, f.row);
      continue;
    }
    // With 50 history rows and 10 scrolled back, the band's top row shows entry 40 and the tenth
    // shows entry 49; rows further down find nothing and are left out.
    const std::int64_t pos = static_cast<std::int64_t>(history_.size()) -
                             static_cast<std::int64_t>(scrolled_back_) + (row - band_top_);
    if (pos >= 0 && pos < static_cast<std::int64_t>(history_.size()))
      out.emplace_back(row, history_[static_cast<std::size_t>(pos)]);
  }
  return out;
}

std::pair<std::span<const SharedRow>, std::span<const SharedRow>> RegionTracker::rows_split()
    const {
  return history_.halves();
}

RegionTracker::FrameRow RegionTracker::make_row(const RegionScreen& screen, std::uint16_t row,
                                                std::uint16_t w,
                                                std::optional<std::uint64_t> hash) const {
  const std::uint64_t h = hash ? *hash : term_row_text_hash(screen.row_text(row, w));
  Runs runs = screen.row_runs(row);
  if (w < screen.cols()) runs = term_row_clip(runs, w);
  // Fully blank rows share one object instead of allocating their own.
  if (h == 0 && runs.empty()) return {blank_, 0};
  return {std::make_shared<const Runs>(std::move(runs)), h};
}

std::vector<std::uint64_t> RegionTracker::hashes(const RegionScreen& screen,
                                                 std::uint16_t w) const {
  std::vector<std::uint64_t> out(screen.rows());
  for (std::uint16_t i = 0; i < out.size(); ++i) out[i] = term_row_text_hash(screen.row_text(i, w));
  return out;
}

bool RegionTracker::is_border(const RegionScreen& screen, std::uint16_t col) const {
  const std::uint16_t end = std::min<std::uint16_t>(band_bottom_, frame_rows_);
  if (!band_known_ || end <= band_top_ || col >= screen.cols()) return false;
  const unsigned n = end - band_top_;
  unsigned count = 0;
  for (std::uint16_t y = band_top_; y < end; ++y) count += screen.left_border_at(col, y);
  // Three quarters of the band, rounded up, must show a border character: 8 of 10 rows, or 3 of 4.
  return count >= (3 * n + 3) / 4;
}

void RegionTracker::set_split(const RegionScreen& screen, bool on, std::uint16_t col) {
  // Both fields must be set before width() is read, since it depends on them. Rows whose text hash
  // stays the same at the new width are kept as they are.
  split_active_ = on;
  split_col_ = on ? col : 0;
  const std::uint16_t w = width();
  for (std::uint16_t i = 0; i < frame_.size() && i < screen.rows(); ++i) {
    const std::uint64_t h = term_row_text_hash(screen.row_text(i, w));
    if (h != frame_[i].hash) frame_[i] = make_row(screen, i, w, h);
  }
}

void RegionTracker::detect_split(const RegionScreen& screen, bool forced, bool full_redraw) {
  if (!band_known_) {
    if (split_active_) set_split(screen, false, 0);
    return;
  }
  // Unless forced, an existing split is kept while its border still stands, and no new one is
  // looked for.
  if (!forced) {
    if (!split_active_) return;
    if (is_border(screen, split_col_)) return;
  }
  const std::uint16_t end = std::min<std::uint16_t>(band_bottom_, frame_rows_);
  const int n = end > band_top_ ? end - band_top_ : 0;
  std::optional<std::uint16_t> found;
  // Needs a band of at least six rows. On 120 columns the search covers columns 40 to 111, and the
  // leftmost border wins.
  if (n > 5 && frame_cols_ > 8) {
    for (std::uint16_t x = frame_cols_ / 3; x < frame_cols_ - 8; ++x) {
      if (is_border(screen, x)) {
        found = x;
        break;
      }
    }
  }
  const bool was = split_active_;
  if (found) {
    if (was && split_col_ == *found) return;
    set_split(screen, true, *found);
  } else if (was) {
    set_split(screen, false, 0);
  } else {
    return;
  }
  // Rows that left the band and are visible again after the switch come back.
  if (full_redraw) flush(false, true);
}

// How many of the rows already out of the band (history then pending) the
// band's top shows again, so they are not kept twice.
std::size_t RegionTracker::overlap() const {
  if (!band_known_) return 0;
  const std::uint16_t end = std::min<std::uint16_t>(band_bottom_, frame_.size());
  // A blank first row would match blank rows anywhere, so it proves no overlap.
  if (end <= band_top_ || frame_[band_top_].hash == 0) return 0;
  const std::size_t band = end - band_top_;
  const std::size_t total = history_.size() + pending_.size();
  auto left = [&](std::size_t i) -> const Runs& {
    return i < history_.size() ? *history_[i] : *pending_[i - history_.size()];
  };
  // Tries the longest match first. If A B C D have left and the band shows C D E, three rows fail
  // (B C D) and two match, so the result is 2.
  for (std::size_t k = std::min(band, total); k > 0; --k) {
    bool same = true;
    for (std::size_t j = 0; j < k && same; ++j)
      same = left(total - k + j) == *frame_[band_top_ + j].row;
    if (same) return k;
  }
  return 0;
}

// Takes back rows that are visible again. Readers cannot follow a shrinking history by its
// counter, so the generation changes and the counter restarts at the remaining size.
void RegionTracker::remove_newest(std::size_t n) {
  n = std::min(n, history_.size());
  if (n == 0) return;
  history_.pop_back(n);
  ++generation_;
  appended_ = history_.size();
}

void RegionTracker::commit(std::size_t n) {
  for (std::size_t i = 0; i < n && i < pending_.size(); ++i) history_push(pending_[i]);
  pending_.erase(pending_.begin(), pending_.begin() + std::min(n, pending_.size()));
  // Done even when n is 0.
  scrolled_back_ = 0;
}

void RegionTracker::flush(bool forced, bool search) {
  if (!band_known_) {
    if (!pending_.empty()) commit(pending_.size());
    return;
  }
  // With search set, the overlap is checked against history alone when nothing is pending.
  if (pending_.empty() && !search) return;
  const std::size_t k = overlap();
  if (k > 0) {
    // With five pending and an overlap of two, three are committed and two dropped. An overlap of
    // seven drops all five and takes two back out of history.
    if (k <= pending_.size()) {
      commit(pending_.size() - k);
      pending_.clear();
    } else {
      remove_newest(k - pending_.size());
      pending_.clear();
      scrolled_back_ = 0;
    }
    return;
  }
  // Without an overlap, rows keep waiting until a forced flush.
  if (!forced || pending_.empty()) return;
  const std::uint16_t end = std::min<std::uint16_t>(band_bottom_, frame_rows_);
  const std::size_t height = end > band_top_ ? end - band_top_ : 1;
  std::size_t used = 0, n = 0;
  // Commits the oldest rows that fit in one band height, counted in lines at the current width.
  // With height 10 and rows of four lines each, two go (8 lines) and the third would make 12, so
  // it stays pending. A first row taller than the band commits nothing.
  for (const SharedRow& row : pending_) {
    used += term_rows_to_lines(*row, width()).size();
    if (used > height) break;
    ++n;
  }
  if (n > 0) commit(n);
}

}  // namespace tamba::term
