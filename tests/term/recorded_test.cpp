// Recorded full-screen programs cut at random points: while the alternate
// screen is on there is no scrollback, so a window over the history is the
// screen itself; the primary screen's history is back once it leaves.
#include <gtest/gtest.h>

#include "tamba-term/screen.hpp"
#include "term/recordings.hpp"

namespace tamba::term {
namespace {

std::string text_of(const Runs& runs) {
  std::string s;
  for (const auto& r : runs) s += r.text;
  return s;
}

// Starts at index 0, so it returns the whole history as plain text, oldest row first.
std::vector<std::string> history_texts(const TermEmulator& t) {
  std::vector<std::string> out;
  for (const auto& row : term_history_rows(t, 0)) out.push_back(text_of(row.runs));
  return out;
}

TEST(TermRecorded, AlternateScreenHasNoScrollback) {
  for (const auto& rec : testing::kRecordings) {
    SCOPED_TRACE(rec.file);
    const std::string bytes = testing::recording_bytes(rec);
    ASSERT_NE(bytes.find("\x1b[?1049h"), std::string::npos);
    auto t = term_new(rec.rows, rec.cols, 1000);
    // Fills the primary screen's history first, so there is something that could get lost while
    // the recorded program runs.
    term_update(*t, testing::shell_output(60));
    const std::vector<std::string> before = history_texts(*t);
    ASSERT_GT(before.size(), 30u);
    int on_alt = 0, back = 0;
    std::size_t fed = 0;
    // Each round feeds the bytes between two cuts. A cut can fall inside an escape sequence, and
    // the checks must hold there as well.
    for (std::size_t cut : testing::cut_points(bytes, 7)) {
      SCOPED_TRACE(cut);
      term_update(*t, std::string_view(bytes).substr(fed, cut - fed));
      fed = cut;
      const TermReader screen = term_screen_reader(*t);
      if (term_alt_screen(screen)) {
        ++on_alt;
        EXPECT_EQ(term_scrollback_rows(*t), 0u);
        EXPECT_TRUE(term_history_rows(*t, 0).empty());
        EXPECT_TRUE(term_history_prompts(*t, 0).empty());
        const TermReader window = term_history_window(*t, 10);
        // Ten history rows are asked for and none exist, so row `i` of the window must be row `i`
        // of the screen.
        EXPECT_EQ(window.history, 0u);
        ASSERT_EQ(window.rows, rec.rows);
        for (std::uint32_t i = 0; i < rec.rows; ++i)
          EXPECT_EQ(text_of(term_row_cells(window, i).runs),
                    text_of(term_row_cells(screen, i).runs))
              << "row " << i;
      } else if (on_alt > 0) {
        ++back;
        const std::vector<std::string> now = history_texts(*t);
        // The program may add rows after leaving, so the old history has to be the beginning of
        // the new one. The size check also keeps std::equal from reading past the end of `now`.
        ASSERT_GE(now.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
        EXPECT_EQ(term_history_window(*t, 10).history, 10u);
      }
    }
    // Makes sure both branches really ran; a recording that never switched screens would otherwise
    // pass unchecked.
    EXPECT_GT(on_alt, 20);
    EXPECT_GT(back, 0);
  }
}

}  // namespace
}  // namespace tamba::term
