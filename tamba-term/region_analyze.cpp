// One analysis of the alternate screen: compare the new frame's row hashes
// with the last frame's, vote on how far the content moved, check the vote
// against the rows around it, and move the rows that left the band's top
// into the history.
#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "tamba-term/region.hpp"

namespace tamba::term {

namespace {

// Where a row hash sits in the old frame. The count may stop at 255 because the vote only asks
// whether it is exactly one: a hash found twice cannot tell which row moved.
struct Occurrence {
  std::uint8_t count = 0;
  std::uint16_t row = 0;
};

using HashIndex = std::unordered_map<std::uint64_t, Occurrence>;

}  // namespace

void RegionTracker::resized(const RegionScreen& screen) {
  const std::uint16_t r = screen.rows();
  if (!frame_.empty()) {
    flush(true, false);
    if (band_known_) {
      const std::uint16_t b = std::min<std::uint16_t>(band_bottom_, frame_rows_);
      std::vector<SharedRow> carry;
      if (b > band_top_) {
        // The band's first scrolled_back_ rows are in the history already, so the carry starts
        // below them.
        const std::uint32_t from =
            band_top_ + std::min<std::uint32_t>(scrolled_back_, b - band_top_);
        for (std::uint32_t i = from; i < b; ++i) carry.push_back(frame_[i].row);
      }
      pending_ = std::move(carry);
      scrolled_back_ = 0;
      hold_ = 2;
      // The band keeps its distance from the screen's bottom edge: a bottom of 22 on 24 rows
      // becomes 28 on 30 rows. If shrinking leaves no row between top and bottom, the band is
      // forgotten.
      const int bottom = int{r} + b - frame_rows_;
      band_bottom_ = static_cast<std::uint16_t>(std::max(bottom, 0));
      band_known_ = band_top_ < band_bottom_;
    }
  }
  split_active_ = false;
  split_col_ = 0;
  frame_rows_ = r;
  frame_cols_ = screen.cols();
  frame_.clear();
  for (std::uint16_t i = 0; i < r; ++i) frame_.push_back(make_row(screen, i, frame_cols_));
  detect_split(screen, true, false);
  flush(false, false);
}

void RegionTracker::analyze(const RegionScreen& screen, TimePoint now) {
  changed = false;
  last_run = now;
  const std::uint16_t r = screen.rows();
  const std::uint16_t c = screen.cols();
  if (frame_.empty() || r != frame_rows_ || c != frame_cols_) {
    resized(screen);
    return;
  }

  // Once the border is gone, new rows are hashed at full width, while the vote relies on hashes
  // taken left of the split, so no vote is held.
  const bool split_lost = split_active_ && !is_border(screen, split_col_);
  const std::uint16_t w = split_active_ && !split_lost ? split_col_ : c;
  const std::vector<std::uint64_t> nh = hashes(screen, w);
  const std::size_t old_n = frame_.size();
  {
    bool same = true;
    for (std::size_t i = 0; i < std::min(old_n, nh.size()) && same; ++i)
      same = nh[i] == frame_[i].hash;
    if (same) return;
  }
  // Rows outside the old frame read as hash 0, which also bars a row from voting, so a comparison
  // must rule out 0 or check the range as well.
  auto old_h = [&](long i) -> std::uint64_t {
    return i >= 0 && static_cast<std::size_t>(i) < old_n ? frame_[i].hash : 0;
  };

  HashIndex index;
  for (std::uint16_t j = 0; j < old_n; ++j) {
    if (frame_[j].hash == 0) continue;
    Occurrence& o = index[frame_[j].hash];
    if (o.count == 0) o.row = j;
    if (o.count < 255) ++o.count;
  }
  auto unique_at = [&](std::uint64_t h) -> long {
    const auto it = index.find(h);
    return it != index.end() && it->second.count == 1 ? it->second.row : -1;
  };

  // An unchanged frame has returned above, so it does not use up a turn of the hold set by a
  // resize.
  const bool held = hold_ > 0;
  bool full_redraw = false;
  std::optional<int> shift;
  long K = -1, N = -1;
  if (held) {
    --hold_;
  } else if (!split_lost) {
    std::unordered_map<int, unsigned> votes;
    unsigned changed_rows = 0;
    for (std::size_t i = 0; i < nh.size(); ++i) {
      if (nh[i] == 0 || nh[i] == old_h(static_cast<long>(i))) continue;
      ++changed_rows;
      const long j = unique_at(nh[i]);
      // The shift is old row minus new row: a row now at 5 that was at 8 votes for 3, an upward
      // move. Rows unchanged in place do not vote, so 0 is never a candidate.
      if (j >= 0) ++votes[static_cast<int>(j - static_cast<long>(i))];
    }
    int best = 0;
    unsigned best_votes = 0;
    for (const auto& [s, v] : votes) {
      // The map has no fixed order, so ties need a rule: the smaller distance wins, then the
      // upward move.
      const bool better =
          v > best_votes || (v == best_votes && (std::abs(s) < std::abs(best) ||
                                                 (std::abs(s) == std::abs(best) && s > 0)));
      if (better) {
        best = s;
        best_votes = v;
      }
    }
    // A move by three rows exposes three that can match nothing, so they do not count against it.
    // With 20 changed rows and a shift of 3, need is 17: 9 votes pass, 8 fail.
    const long need = static_cast<long>(changed_rows) - std::abs(best);
    if (best_votes < 2 || 2 * static_cast<long>(best_votes) < need) {
      full_redraw = 2 * changed_rows > old_n;
    } else {
      shift = best;
    }
  }

  auto matches = [&](long i, int s) { return nh[i] != 0 && unique_at(nh[i]) == i + s; };
  if (shift) {
    const int s = *shift;
    for (long i = 0; i < static_cast<long>(nh.size()); ++i)
      if (matches(i, s)) {
        if (K < 0) K = i;
        N = i;
      }
    long misses_inside = 0;
    for (long i = K; i <= N; ++i) misses_inside += !matches(i, s);
    // Some rows inside the moved span may have changed too: two, or an eighth of the span if that
    // is more, so five of 40.
    if (K < 0 || misses_inside > std::max<long>(2, (N - K + 1) / 8)) {
      shift.reset();
    } else {
      while (K > 0 && nh[K - 1] != 0 && nh[K - 1] == old_h(K - 1 + s)) --K;
      while (N + 1 < static_cast<long>(nh.size()) && nh[N + 1] != 0 &&
             nh[N + 1] == old_h(N + 1 + s))
        ++N;
    }
  }

  bool taken = false;
  if (shift && *shift > 0) {
    const int s = *shift;
    // The band starts just below the nearest unmoved row above the span, but not above a known
    // band top.
    long u = 0;
    for (long i = K - 1; i >= 0; --i)
      if (nh[i] != 0 && nh[i] == old_h(i)) {
        u = i + 1;
        break;
      }
    if (band_known_) u = std::max<long>(u, band_top_);
    const long t = std::min<long>(N + s + 1, r);
    // An unmoved row where new content should have appeared suggests a half-drawn frame. The first
    // time, the old frame is kept so that the next one is compared with it again; after that the
    // move is judged as it stands.
    bool stray = false;
    for (long i = N + 1; i < t; ++i)
      if (nh[i] != 0 && nh[i] == old_h(i) && nh[i] != old_h(i + s)) stray = true;
    if (stray && !awaiting_) {
      awaiting_ = true;
      return;
    }
    bool head_in_band = false;
    for (long i = u; i < K; ++i)
      if (nh[i] != 0 && nh[i] == old_h(i)) head_in_band = true;
    bool accept = !head_in_band && u < t;
    if (accept && band_known_) {
      const long overlap = std::min<long>(t, band_bottom_) - std::max<long>(u, band_top_);
      const long height = std::max<long>(1, band_bottom_ - band_top_);
      // A move covering less than half of the known band is turned down twice; the third one
      // replaces the band.
      if (2 * overlap < height) {
        ++misses_;
        accept = misses_ > 2;
      }
    }
    if (accept) {
      taken = true;
      misses_ = 0;
      // Rows scrolled back into view were recorded before. After moving back 2, a shift of 5 pays
      // off 2 and adds only old rows u+2 to u+4.
      const std::uint32_t pay = std::min<std::uint32_t>(scrolled_back_, s);
      scrolled_back_ -= pay;
      for (long i = u + pay; i < u + s && i < static_cast<long>(old_n); ++i)
        pending_.push_back(frame_[i].row);
      const bool keep_bottom = band_known_ && u == band_top_ && band_bottom_ > t;
      band_top_ = static_cast<std::uint16_t>(u);
      if (!keep_bottom) band_bottom_ = static_cast<std::uint16_t>(t);
      band_known_ = true;
    }
  } else if (shift && *shift < 0) {
    const int s = -*shift;
    if (band_known_ && N + 3 < band_bottom_ && !awaiting_) {
      awaiting_ = true;
      return;
    }
    taken = true;
    scrolled_back_ = std::min<std::uint32_t>(scrolled_back_ + s, kScrolledBackMax);
    if (band_known_ && band_bottom_ < N + 1) band_bottom_ = static_cast<std::uint16_t>(N + 1);
  } else if (full_redraw) {
    scrolled_back_ = 0;
  }
  awaiting_ = false;

  std::unordered_map<std::uint64_t, std::uint16_t> by_hash;
  for (std::uint16_t j = 0; j < old_n; ++j) by_hash.emplace(frame_[j].hash, j);
  std::vector<FrameRow> next;
  next.reserve(nh.size());
  for (long i = 0; i < static_cast<long>(nh.size()); ++i) {
    // The range check is needed because a hash of 0 also equals what old_h gives outside the
    // frame.
    if (taken && nh[i] == old_h(i + *shift) && i + *shift >= 0 &&
        i + *shift < static_cast<long>(old_n)) {
      next.push_back(frame_[i + *shift]);
    } else if (auto it = by_hash.find(nh[i]); it != by_hash.end() && nh[i] != 0) {
      next.push_back(frame_[it->second]);
    } else {
      next.push_back(make_row(screen, static_cast<std::uint16_t>(i), w, nh[i]));
    }
  }
  frame_ = std::move(next);
  if (split_lost) {
    split_active_ = false;
    split_col_ = 0;
  }
  detect_split(screen, full_redraw || held, full_redraw);
  flush(true, full_redraw);
}

}  // namespace tamba::term
