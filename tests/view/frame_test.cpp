// View frames from a real headless terminal fed known output.
#include <gtest/gtest.h>

#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-core/session/view/clock.hpp"
#include "tamba-core/session/view/frame.hpp"
#include "tamba-term/screen.hpp"
#include "term/recordings.hpp"

namespace tamba::core::view {
namespace {

using namespace std::chrono_literals;

std::string text_of(const term::Runs& runs) {
  std::string s;
  for (const auto& r : runs) s += r.text;
  return s;
}

struct ViewFixture : ::testing::Test {
  rt::ManualClock clock;
  RtMonoClock mono{clock};
  std::unique_ptr<term::TermEmulator> t = term::term_new(6, 30, 100, &mono);
  ViewBook book;

  ViewFrame frame(bool force = false) {
    auto f = session_view_frame(t.get(), book, force);
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : ViewFrame{};
  }
  void feed(std::string_view bytes) {
    clock.advance(10ms);
    term::term_update(*t, bytes);
  }
};

TEST_F(ViewFixture, NoTerminalNoFrameBookUntouched) {
  book.history_width = 7;
  EXPECT_FALSE(session_view_frame(nullptr, book, true).has_value());
  EXPECT_FALSE(book.has_frame);
  EXPECT_EQ(book.history_width, 7u);
}

TEST_F(ViewFixture, FirstFrameIsFullThenOnlyChangedRowsTravel) {
  feed("one\r\ntwo\r\nthree");
  const ViewFrame first = frame();
  EXPECT_TRUE(first.full);
  ASSERT_EQ(first.changed_rows.size(), 6u);
  for (std::uint16_t i = 0; i < 6; ++i) EXPECT_EQ(first.changed_rows[i].index, i);
  EXPECT_TRUE(first.history_reset);
  EXPECT_EQ(first.rows, 6);
  EXPECT_EQ(first.columns, 30);

  const ViewFrame same = frame();
  EXPECT_FALSE(same.full);
  EXPECT_TRUE(same.changed_rows.empty());
  EXPECT_FALSE(book.summary_changed);
  EXPECT_TRUE(same.history_rows.empty());
  EXPECT_FALSE(same.history_reset);

  feed("\x1b[2;1Htwo!");
  const ViewFrame one = frame();
  EXPECT_FALSE(one.full);
  ASSERT_EQ(one.changed_rows.size(), 1u);
  EXPECT_EQ(one.changed_rows[0].index, 1);
  EXPECT_EQ(text_of(one.changed_rows[0].row.runs), "two!");
  EXPECT_TRUE(book.summary_changed);  // the cursor moved

  // Output that leaves every row as it was sends no rows.
  feed("\x1b[2;1Htwo!");
  EXPECT_TRUE(frame().changed_rows.empty());
}

TEST_F(ViewFixture, RowsSayWhetherTheyWrapIntoTheNext) {
  // A shell prompt mark is no wrap; a line longer than 30 columns is.
  feed("\x1b]133;A\x07$ ls\r\n" + std::string(35, 'x') + "\r\nend");
  const ViewFrame f = frame();
  ASSERT_EQ(f.changed_rows.size(), 6u);
  EXPECT_FALSE(f.changed_rows[0].wrapped);
  EXPECT_TRUE(f.changed_rows[1].wrapped);
  EXPECT_FALSE(f.changed_rows[2].wrapped);
  EXPECT_FALSE(f.changed_rows[3].wrapped);
}

TEST_F(ViewFixture, RowCountChangeAndForceRedrawEverything) {
  feed("hello");
  frame();
  term::term_resize(*t, 8, 30);
  const ViewFrame resized = frame();
  EXPECT_TRUE(resized.full);
  ASSERT_EQ(resized.changed_rows.size(), 8u);
  for (std::uint16_t i = 0; i < 8; ++i) EXPECT_EQ(resized.changed_rows[i].index, i);

  const ViewFrame forced = frame(true);
  EXPECT_TRUE(forced.full);
  EXPECT_EQ(forced.changed_rows.size(), 8u);
  EXPECT_FALSE(frame().full);
}

TEST_F(ViewFixture, HistoryTravelsIncrementallyAndResetsOnScreenSwitch) {
  for (int i = 0; i < 8; ++i) feed("line " + std::to_string(i) + "\r\n");
  const ViewFrame first = frame();
  EXPECT_TRUE(first.history_reset);
  EXPECT_EQ(first.history_rows.size(), 3u);
  EXPECT_EQ(first.scrollback_rows, 3u);
  EXPECT_EQ(first.region_bottom, 6);

  feed("line 8\r\nline 9\r\n");
  const ViewFrame more = frame();
  EXPECT_FALSE(more.history_reset);
  ASSERT_EQ(more.history_rows.size(), 2u);
  EXPECT_EQ(text_of(*more.history_rows[0].runs), "line 3");
  EXPECT_EQ(text_of(*more.history_rows[1].runs), "line 4");

  feed("\x1b[?1049h\x1b[Hfull screen");
  const ViewFrame alt = frame();
  EXPECT_TRUE(alt.alternate);
  EXPECT_TRUE(alt.history_reset);
  EXPECT_TRUE(alt.history_rows.empty());
  EXPECT_FALSE(frame().history_reset);

  feed("\x1b[?1049l");
  const ViewFrame back = frame();
  EXPECT_FALSE(back.alternate);
  EXPECT_TRUE(back.history_reset);
  EXPECT_EQ(back.history_rows.size(), 5u);
}

TEST_F(ViewFixture, ColumnChangeResetsHistory) {
  for (int i = 0; i < 8; ++i) feed("l" + std::to_string(i) + "\r\n");
  frame();
  EXPECT_FALSE(frame().history_reset);
  term::term_resize(*t, 6, 40);
  EXPECT_TRUE(frame().history_reset);
}

TEST_F(ViewFixture, AlternateScreenHistoryComesFromTheRegionTracker) {
  feed("\x1b[?1049h");
  auto draw = [&](int first) {
    std::string s = "\x1b[H\x1b[2JHeader";
    for (int i = 0; i < 4; ++i) s += "\r\nmsg " + std::to_string(first + i);
    s += "\r\n> input";
    feed(s);
  };
  draw(0);
  frame();
  draw(2);
  const ViewFrame f = frame();
  EXPECT_TRUE(f.alternate);
  EXPECT_EQ(f.region_top, 1);
  EXPECT_EQ(f.region_bottom, 5);
  ASSERT_EQ(f.history_rows.size(), 2u);
  EXPECT_EQ(text_of(*f.history_rows[0].runs), "msg 0");
  draw(3);
  const ViewFrame next = frame();
  EXPECT_FALSE(next.history_reset);
  ASSERT_EQ(next.history_rows.size(), 1u);
  EXPECT_EQ(text_of(*next.history_rows[0].runs), "msg 2");
}

TEST_F(ViewFixture, SmallStateOfTheFrame) {
  feed("\x1b]2;my title\x07\x1b[?1h\x1b[?2004h\x1b[5 q\x1b[?1002h\x1b[?1006h\x1b]52;c;aGk=\x07\a");
  const ViewFrame f = frame();
  EXPECT_EQ(f.title, "my title");
  EXPECT_TRUE(f.application_cursor_keys);
  EXPECT_TRUE(f.bracketed_paste);
  EXPECT_EQ(f.cursor_shape, 3);
  EXPECT_EQ(f.mouse_reporting, (3 << 4 | 2) + 1);
  EXPECT_EQ(f.clipboard, "hi");  // as data: the terminal wrote nothing back
  EXPECT_TRUE(f.notified);
  const ViewFrame again = frame();
  EXPECT_EQ(again.clipboard, std::nullopt);
  EXPECT_FALSE(again.notified);
  feed("\x1b]52;c;?\x07");  // a query: no answer, no clipboard
  EXPECT_EQ(frame().clipboard, std::nullopt);
  EXPECT_EQ(t->kit->take_pty_reply(), "");
  feed("\x1b[?25l");
  EXPECT_TRUE(frame().cursor_hidden);
  EXPECT_TRUE(book.summary_changed);
}

// A session the user scrolled up in asks for history rows above the
// screen; a full-screen program has none, so its frames carry exactly the
// screen, and the shell's history is back above it once the program ends.
TEST(ViewRecorded, ScrolledSessionShowsTheAlternateScreenWhole) {
  for (const auto& rec : term::testing::kRecordings) {
    SCOPED_TRACE(rec.file);
    const std::string bytes = term::testing::recording_bytes(rec);
    rt::ManualClock clock;
    RtMonoClock mono{clock};
    auto t = term::term_new(rec.rows, rec.cols, 1000, &mono);
    term::term_update(*t, term::testing::shell_output(60));
    ViewBook book;
    book.history_width = 10;
    std::vector<std::string> shown;  // what the interface draws, from the frames
    int on_alt = 0, back = 0;
    std::size_t fed = 0;
    for (std::size_t cut : term::testing::cut_points(bytes, 11)) {
      SCOPED_TRACE(cut);
      clock.advance(10ms);
      term::term_update(*t, std::string_view(bytes).substr(fed, cut - fed));
      fed = cut;
      auto f = session_view_frame(t.get(), book, false);
      ASSERT_TRUE(f.has_value());
      if (f->full) shown.assign(f->history_in_view + f->rows, "");
      for (const auto& row : f->changed_rows) {
        ASSERT_LT(row.index, shown.size());
        shown[row.index] = text_of(row.row.runs);
      }
      std::vector<std::string> want;
      if (f->alternate) {
        ++on_alt;
        EXPECT_EQ(f->scrollback_rows, 0u);
        EXPECT_EQ(f->history_in_view, 0u);
      } else if (on_alt > 0) {
        ++back;
        EXPECT_EQ(f->history_in_view, 10u);
        const auto history = term::term_history_rows(*t, term::term_scrollback_rows(*t) - 10);
        for (const auto& row : history) want.push_back(text_of(row.runs));
      } else {
        continue;
      }
      const term::TermReader screen = term::term_screen_reader(*t);
      for (std::uint32_t i = 0; i < rec.rows; ++i)
        want.push_back(text_of(term::term_row_cells(screen, i).runs));
      EXPECT_EQ(shown, want);
    }
    EXPECT_GT(on_alt, 20);
    EXPECT_GT(back, 0);
  }
}

}  // namespace
}  // namespace tamba::core::view
