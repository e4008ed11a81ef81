// The region tracker over a scripted screen: band finding, history, split
// columns, size changes.
#include <gtest/gtest.h>

#include "tamba-base/text.hpp"
#include "tamba-term/region.hpp"

namespace tamba::term {
namespace {

// A screen of plain text rows, one cell per character.
class FakeScreen final : public RegionScreen {
 public:
  FakeScreen(std::uint16_t rows, std::uint16_t cols) : cols_(cols), lines_(rows) {}
  std::vector<std::u32string>& lines() { return lines_; }
  void set(std::size_t row, std::string_view text) {
    // The row must already exist, as nothing checks the index. Clearing first means that a shorter
    // text leaves nothing of the old row behind.
    lines_[row].clear();
    std::size_t pos = 0;
    while (pos < text.size()) lines_[row].push_back(*utf8_next(text, pos));
  }

  std::uint16_t rows() const override { return static_cast<std::uint16_t>(lines_.size()); }
  std::uint16_t cols() const override { return cols_; }
  std::string row_text(std::uint16_t row, std::uint16_t limit) const override {
    std::string out;
    const auto& l = lines_[row];
    // Both bounds count characters, not bytes: a limit of 41 on a row with a border at column 40
    // keeps the whole three-byte border character.
    for (std::size_t i = 0; i < l.size() && i < limit; ++i) utf8_append(out, l[i]);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  Runs row_runs(std::uint16_t row) const override {
    Runs runs;
    std::string text = row_text(row, cols_);
    // A blank row gives an empty run list, because row_text has already cut its trailing spaces.
    if (text.empty()) return runs;
    term::Run r;
    // The width is counted before the text is moved away on the next line; the other order would
    // count a moved-from string.
    r.width = static_cast<std::uint16_t>(utf8_chars(text));
    r.text = std::move(text);
    runs.push_back(std::move(r));
    return runs;
  }
  bool left_border_at(std::uint16_t col, std::uint16_t row) const override {
    // Rows hold just the characters that were set, so a column past the end of a short row has to
    // be ruled out before it is indexed.
    return col < lines_[row].size() && is_left_border_char(lines_[row][col]);
  }

 private:
  std::uint16_t cols_;
  std::vector<std::u32string> lines_;
};

// Joins the runs without regard to column gaps or style. The row pointer must not be null.
std::string text_of(const SharedRow& row) {
  std::string s;
  for (const term::Run& r : *row) s += r.text;
  return s;
}

// Index 0 is the oldest row, so the result reads from top to bottom like the screen it came from.
std::vector<std::string> history_texts(const RegionTracker& t) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < t.history().size(); ++i) out.push_back(text_of(t.history()[i]));
  return out;
}

// A full-screen agent: two header rows, a conversation, a four-row input box.
struct Agent {
  FakeScreen screen{20, 60};
  int first = 0;
  void draw() {
    screen.set(0, "Agent v1");
    screen.set(1, "~/project");
    for (int i = 2; i < 16; ++i)
      screen.set(i, "conversation line " + std::to_string(first + i - 2));
    screen.set(16, "+------------------+");
    screen.set(17, "| > type here      |");
    screen.set(18, "+------------------+");
    screen.set(19, "  ? for shortcuts");
  }
};

// Times are counted from the zero of the clock type, so a test gives each frame its moment and
// does not depend on real time.
TimePoint at(int ms) { return TimePoint{} + std::chrono::milliseconds(ms); }

// The agent's first frame, then one with its conversation moved up by three.
void scroll_by_three(Agent& a, RegionTracker& t) {
  a.draw();
  t.analyze(a.screen, at(0));
  a.first = 3;
  a.draw();
  t.analyze(a.screen, at(10));
}

TEST(TermRegion, ScrollBetweenHeaderAndInputBoxFillsHistory) {
  Agent a;
  RegionTracker t(100);
  scroll_by_three(a, t);
  EXPECT_TRUE(t.band_known());
  // The band is half open: row 2 is the first conversation row and row 16, the top edge of the
  // input box, is the first row after it.
  EXPECT_EQ(t.band_top(), 2);
  EXPECT_EQ(t.band_bottom(), 16);
  EXPECT_EQ(history_texts(t),
            (std::vector<std::string>{"conversation line 0", "conversation line 1",
                                      "conversation line 2"}));
  // Scrolling on keeps appending in order, never twice.
  a.first = 5;
  a.draw();
  t.analyze(a.screen, at(20));
  EXPECT_EQ(t.history().size(), 5u);
  EXPECT_EQ(text_of(t.history()[4]), "conversation line 4");
  EXPECT_EQ(t.appended(), 5u);
  // An unchanged screen stops at the hash comparison.
  t.analyze(a.screen, at(30));
  EXPECT_EQ(t.appended(), 5u);
}

TEST(TermRegion, FullRedrawAppendsNothing) {
  Agent a;
  RegionTracker t(100);
  a.draw();
  t.analyze(a.screen, at(0));
  // No text here was on the earlier frame, header and footer included, so no row can be matched to
  // a shifted position.
  for (int i = 0; i < 20; ++i) a.screen.set(i, "entirely different " + std::to_string(i * 7));
  t.analyze(a.screen, at(10));
  EXPECT_EQ(t.history().size(), 0u);
  EXPECT_EQ(t.pending_count(), 0u);
}

TEST(TermRegion, RedrawShowingRowsThatLeftDoesNotKeepThemTwice) {
  Agent a;
  RegionTracker t(100);
  scroll_by_three(a, t);
  ASSERT_EQ(t.history().size(), 3u);
  // The program redraws from the start: lines 0.. are visible again.
  a.first = 0;
  for (int i = 2; i < 16; ++i) a.screen.set(i, "");
  t.analyze(a.screen, at(20));
  a.draw();
  t.analyze(a.screen, at(30));
  a.first = 3;
  a.draw();
  t.analyze(a.screen, at(40));
  const auto h = history_texts(t);
  for (std::size_t i = 0; i < h.size(); ++i)
    for (std::size_t j = i + 1; j < h.size(); ++j) EXPECT_NE(h[i], h[j]) << i << " " << j;
}

// Left column with a border at column 40 on `border_rows` of the band's rows.
void draw_split(FakeScreen& s, int first, int border_rows) {
  s.set(0, "header");
  for (int i = 1; i < 11; ++i) {
    // Padding counts bytes, which equal columns here because the text before the border is plain
    // ASCII. The border then lands on column 40.
    std::string row = "left pane line " + std::to_string(first + i - 1);
    row.resize(40, ' ');
    // Rows without a border still carry the side text, so the cases differ in the number of border
    // characters and not in how full the rows are.
    row += (i - 1 < border_rows) ? "\u2502 side" : "  side";
    s.set(i, row);
  }
  s.set(11, "footer");
}

TEST(TermRegion, SplitColumnNeedsThreeQuartersOfTheBand) {
  struct Case {
    int border_rows;
    std::uint16_t cols;
    bool split;
  };
  // Three quarters of 10 rows is 7.5, so 8 border rows are enough and 7 are not. The widths test
  // the other limit: right of the border at column 40, a 49-column screen has 8 columns and a
  // 48-column screen has 7.
  const Case cases[] = {
      {8, 60, true}, {7, 60, false}, {8, 49, true}, {8, 48, false}, {10, 60, true}};
  for (const auto& c : cases) {
    FakeScreen s(12, c.cols);
    RegionTracker t(100);
    // A known 10-row band (as a restored terminal has) and a first frame:
    // detection is forced there.
    t.restore({{}, 1, 11, 0});
    draw_split(s, 0, c.border_rows);
    t.analyze(s, at(0));
    EXPECT_EQ(t.split_active(), c.split) << c.border_rows << " " << c.cols;
    if (!c.split) continue;
    EXPECT_EQ(t.split_column(), 40);
    // The left pane scrolls under a still side panel; rows that leave are
    // cut at the split column.
    draw_split(s, 2, c.border_rows);
    t.analyze(s, at(10));
    EXPECT_TRUE(t.split_active());
    ASSERT_EQ(t.history().size(), 2u) << c.border_rows;
    for (std::size_t i = 0; i < t.history().size(); ++i)
      EXPECT_EQ(text_of(t.history()[i]).find("side"), std::string::npos);
  }
}

TEST(TermRegion, FiveRowBandNeverSplits) {
  FakeScreen s(7, 60);
  auto draw = [&](int first) {
    s.set(0, "header");
    for (int i = 1; i < 6; ++i) {
      std::string row = "line " + std::to_string(first + i);
      row.resize(40, ' ');
      s.set(i, row + "\u2502 side");
    }
    s.set(6, "footer");
  };
  RegionTracker t(100);
  // Top 1 and bottom 6 enclose rows 1 to 5, since the bottom row is not part of the band.
  t.restore({{}, 1, 6, 0});
  draw(0);
  t.analyze(s, at(0));
  ASSERT_TRUE(t.band_known());
  EXPECT_FALSE(t.split_active());
  // The same border over a sixth band row splits.
  RegionTracker six(100);
  six.restore({{}, 1, 7, 0});
  // The screen must grow before anything is written to row 7, as set does not add rows.
  s.lines().resize(8);
  draw(0);
  std::string row = "line 6";
  row.resize(40, ' ');
  // This replaces the footer that draw has just put in row 6, so the border now runs through rows
  // 1 to 6 without a gap.
  s.set(6, row + "\u2502 side");
  s.set(7, "footer");
  six.analyze(s, at(0));
  EXPECT_TRUE(six.split_active());
}

TEST(TermRegion, TwoFramesAfterASizeChangeAppendNothing) {
  Agent a;
  RegionTracker t(100);
  scroll_by_three(a, t);
  const std::size_t before = t.history().size();
  // The screen grows from 20 to 22 rows. Agent::draw fills 20 of them, so the last two stay empty.
  a.screen.lines().resize(22);
  a.first = 3;
  a.draw();
  t.analyze(a.screen, at(20));
  for (int k = 0; k < 2; ++k) {
    // At a steady size, a shift by two would add two rows. After the size change, neither of these
    // two frames may add one.
    a.first += 2;
    a.draw();
    t.analyze(a.screen, at(30 + 10 * k));
    EXPECT_EQ(t.history().size(), before) << k;
  }
}

// Five rows go into a history of three, so rows 0 and 1 fall out. The appended count still reads
// 5, as it is a running total and not the present size.
TEST(TermRegion, HistoryAtCapacityDropsOldestAndCutsRaiseGeneration) {
  RegionTracker t(3);
  for (int i = 0; i < 5; ++i) {
    term::Run r;
    r.text = std::to_string(i);
    r.width = 1;
    t.history_push(std::make_shared<const Runs>(Runs{r}));
  }
  EXPECT_EQ(history_texts(t), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(t.appended(), 5u);
  // The history comes as two pieces whose sizes add up to the whole, and the first piece starts
  // with the oldest row.
  const auto [a, b] = t.rows_split();
  ASSERT_EQ(a.size() + b.size(), 3u);
  EXPECT_EQ(text_of(a[0]), "2");
  const std::uint64_t gen = t.generation();
  t.clear();
  EXPECT_EQ(t.generation(), gen + 1);
  // The history is already empty here, so a second clear cuts nothing and the generation stays as
  // it is.
  t.clear();
  EXPECT_EQ(t.generation(), gen + 1);
}

TEST(TermRegion, DownwardShiftShowsHistoryRowsInOpenedBlanks) {
  Agent a;
  RegionTracker t(100);
  scroll_by_three(a, t);
  ASSERT_EQ(t.history().size(), 3u);
  // The program scrolls back by two and leaves the opened rows blank.
  a.first = 1;
  a.draw();
  a.screen.set(2, "");
  a.screen.set(3, "");
  t.analyze(a.screen, at(20));
  EXPECT_EQ(t.scrolled_back(), 2u);
  const auto filled = t.rows_filled();
  ASSERT_EQ(filled.size(), 2u);
  EXPECT_EQ(filled[0].first, 2);
  EXPECT_EQ(text_of(filled[0].second), "conversation line 1");
  EXPECT_EQ(text_of(filled[1].second), "conversation line 2");
}

}  // namespace
}  // namespace tamba::term
