// The region tracker: full-screen programs draw on the alternate screen,
// which keeps no scrollback. Watching successive frames, the tracker finds
// the band of rows that scrolls (a stable head above, a stable tail below)
// and keeps the rows that leave the band's top as a history of its own. A
// vertical box border splitting the screen (a side panel) limits the
// analysis to the part left of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tamba-term/clock.hpp"
#include "tamba-term/ring.hpp"
#include "tamba-term/rows.hpp"

namespace tamba::term {

inline constexpr std::uint32_t kScrolledBackMax = 1'048'576;

// What the tracker reads of the visible screen.
class RegionScreen {
 public:
  virtual ~RegionScreen() = default;
  virtual std::uint16_t rows() const = 0;
  virtual std::uint16_t cols() const = 0;
  // Plain text of the row's cells left of `limit`; trailing blanks omitted.
  virtual std::string row_text(std::uint16_t row, std::uint16_t limit) const = 0;
  // The styled row at full width, trimmed.
  virtual Runs row_runs(std::uint16_t row) const = 0;
  // The cell starts a character that is one of the left-border characters.
  virtual bool left_border_at(std::uint16_t col, std::uint16_t row) const = 0;
};

bool is_left_border_char(char32_t c) noexcept;

struct RegionSnapshot {
  std::vector<Runs> history;  // rendered lines, oldest first
  std::uint16_t band_top = 0;
  std::uint16_t band_bottom = 0;
  std::uint32_t scrolled_back = 0;
};

class RegionTracker {
 public:
  explicit RegionTracker(std::uint64_t capacity);

  void analyze(const RegionScreen& screen, TimePoint now);
  void clear();
  // Clears, then takes history and band from a snapshot; the caller analyses
  // the current screen afterwards.
  void restore(RegionSnapshot snap);
  void history_push(SharedRow row);

  // Band rows with blank text and what to show there: the frame row when it
  // has runs, else the history row scrolled back into that place.
  std::vector<std::pair<std::uint16_t, SharedRow>> rows_filled() const;
  // The history as its two contiguous halves.
  std::pair<std::span<const SharedRow>, std::span<const SharedRow>> rows_split() const;

  bool empty() const { return history_.empty() && frame_.empty() && pending_.empty(); }
  const RowRing& history() const { return history_; }
  std::size_t frame_size() const { return frame_.size(); }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t appended() const { return appended_; }
  bool band_known() const { return band_known_; }
  std::uint16_t band_top() const { return band_top_; }
  std::uint16_t band_bottom() const { return band_bottom_; }
  std::uint32_t scrolled_back() const { return scrolled_back_; }
  bool split_active() const { return split_active_; }
  std::uint16_t split_column() const { return split_col_; }
  std::size_t pending_count() const { return pending_.size(); }

  // Scheduling state, kept here and read by the feed's pacing rules.
  std::optional<TimePoint> last_run;
  std::uint32_t skip_count = 0;
  bool hides_cursor = false;
  bool hide_seen = false;
  bool changed = false;

 private:
  struct FrameRow {
    SharedRow row;
    std::uint64_t hash;
  };
  struct Shift {
    int s = 0;
    bool taken = false;
  };

  std::uint16_t width() const { return split_active_ ? split_col_ : frame_cols_; }
  // `hash`: the row's text hash at `w` when the caller has it.
  FrameRow make_row(const RegionScreen& screen, std::uint16_t row, std::uint16_t w,
                    std::optional<std::uint64_t> hash = std::nullopt) const;
  std::vector<std::uint64_t> hashes(const RegionScreen& screen, std::uint16_t w) const;
  bool is_border(const RegionScreen& screen, std::uint16_t col) const;
  void detect_split(const RegionScreen& screen, bool forced, bool full_redraw);
  void set_split(const RegionScreen& screen, bool on, std::uint16_t col);
  void resized(const RegionScreen& screen);
  void flush(bool forced, bool search);
  std::size_t overlap() const;
  void commit(std::size_t n);
  void remove_newest(std::size_t n);

  RowRing history_;
  std::vector<FrameRow> frame_;
  std::vector<SharedRow> pending_;
  SharedRow blank_;
  std::uint64_t capacity_;
  std::uint64_t generation_ = 0;
  std::uint64_t appended_ = 0;
  bool split_active_ = false;
  std::uint16_t split_col_ = 0;
  std::uint32_t scrolled_back_ = 0;
  std::uint16_t frame_rows_ = 0;
  std::uint16_t frame_cols_ = 0;
  std::uint32_t misses_ = 0;
  bool band_known_ = false;
  std::uint16_t band_top_ = 0;
  std::uint16_t band_bottom_ = 0;
  bool awaiting_ = false;
  std::uint8_t hold_ = 0;
};

}  // namespace tamba::term
