// The headless terminal fed with known output: clamps, what a feed
// collects, restoring from a snapshot, the history counters and pacing.
#include <gtest/gtest.h>

#include <string>

#include "tamba-term/lib.hpp"
#include "tamba-term/screen.hpp"

namespace tamba::term {
namespace {

using namespace std::chrono_literals;

// Time stands still until a test moves `t`, so the pacing limits can be hit to the millisecond. It
// starts an hour past zero, so a zero time point cannot pass for a run made now.
class FakeMono final : public MonoClock {
 public:
  TimePoint now() const override { return t; }
  TimePoint t = TimePoint{} + 1h;
};

// 1000 is the widest a terminal can be, so the row is never cut short.
std::string screen_text(const TermEmulator& t, std::uint32_t row) {
  return term_row_text(term_screen_reader(t), row, 1000).first;
}

TEST(TermLib, SizesAreClamped) {
  struct Case {
    std::uint16_t rows, cols, want_rows, want_cols;
  };
  // Rows are held to 1..500 and columns to 1..1000, each on its own.
  const Case cases[] = {
      {0, 0, 1, 1}, {600, 2000, 500, 1000}, {24, 80, 24, 80}, {500, 1000, 500, 1000}};
  for (const auto& c : cases) {
    auto t = term_new(c.rows, c.cols, 100);
    EXPECT_EQ(term_size(*t), std::make_pair(c.want_rows, c.want_cols));
    // term_resize takes rows first, so {600, 2000} asks for 2000 rows here and gets 500, while
    // {24, 80} becomes 80 rows high.
    term_resize(*t, c.cols, c.rows);  // swapped, clamped again
    EXPECT_EQ(term_size(*t).first, std::clamp<std::uint16_t>(c.cols, 1, 500));
  }
}

TEST(TermLib, BellsKeepTheNewestEight) {
  auto t = term_new(24, 80, 0);
  term_update(*t, std::string(12, '\a'));
  auto events = term_drain_events(*t);
  EXPECT_EQ(events.size(), 8u);
  EXPECT_TRUE(term_drain_events(*t).empty());

  term_update(*t, std::string(8, '\a'));
  // The ninth event pushes out the oldest bell: seven bells remain in front and the notification
  // is last.
  term_update(*t, "\x1b]9;build done\x1b\\");
  events = term_drain_events(*t);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events.back().kind, TermEvent::Kind::Notification);
  EXPECT_EQ(events.back().body, "build done");
  EXPECT_EQ(events.front().kind, TermEvent::Kind::Bell);
}

TEST(TermLib, NotificationsAreNormalised) {
  auto t = term_new(24, 80, 0);
  const std::string long_title(130, 'x');
  term_update(*t, "\x1b]777;notify;" + long_title + ";body\x1b\\");
  term_update(*t, "\x1b]777;notify;a\u3000\u3000b;\x1b\\");
  // The title is blank and the body holds just control characters, so nothing is left to show and
  // the notification is dropped. That is why three requests give two events.
  term_update(*t, "\x1b]777;notify;   ;\x01\x02\x1b\\");
  const auto events = term_drain_events(*t);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, std::string(120, 'x') + "\u2026");
  EXPECT_EQ(events[0].body, "body");
  EXPECT_EQ(events[1].title, "a b");
}

TEST(TermLib, ProgressReports) {
  auto t = term_new(24, 80, 0);
  struct Case {
    std::string seq;
    std::optional<TermProgress> want;
  };
  // The stored state is the sent one minus 1, and 0 clears the report. A value above 100 is cut to
  // 100, and state 3 drops its value. The cases share one terminal and their order matters: the
  // unknown state 7 has to clear the report left by the case before it, as does the final 0.
  const Case cases[] = {
      {"\x1b]9;4;2;40\x07", TermProgress{1, 40}},
      {"\x1b]9;4;3;40\x07", TermProgress{2, std::nullopt}},
      {"\x1b]9;4;1;150\x07", TermProgress{0, 100}},
      {"\x1b]9;4;4;7\x07", TermProgress{3, 7}},
      {"\x1b]9;4;7;5\x07", std::nullopt},  // an unknown state ends it
      {"\x1b]9;4;1\x07", TermProgress{0, std::nullopt}},
      {"\x1b]9;4;0\x07", std::nullopt},
  };
  for (const auto& c : cases) {
    term_update(*t, c.seq);
    EXPECT_EQ(t->progress, c.want) << c.seq.substr(1);
  }
  term_update(*t, "\x1b]9;4;2;40\x07");
  ASSERT_TRUE(t->progress);
  // The literal is split because "\x1bc" would read the "c" as another hex digit of the escape.
  term_update(*t,
              "\x1b"
              "c");  // a reset ends the report
  EXPECT_FALSE(t->progress);
}

TEST(TermLib, ClipboardWritesAreDataWithALimit) {
  auto t = term_new(24, 80, 0);
  term_update(*t, "\x1b]52;c;aGVsbG8=\x07");  // "hello"
  // Taking the text also clears it, so the next call finds nothing.
  EXPECT_EQ(term_take_clipboard(*t), "hello");
  EXPECT_EQ(term_take_clipboard(*t), std::nullopt);
  // A query gets no answer and stores nothing.
  term_update(*t, "\x1b]52;c;?\x07");
  EXPECT_EQ(term_take_clipboard(*t), std::nullopt);
  EXPECT_EQ(t->kit->take_pty_reply(), "");
}

TEST(TermLib, HideSeenOnlyWithinOneFeed) {
  auto t = term_new(24, 80, 0);
  // The hide sequence is cut in two, and neither feed holds all of it, so `hide_seen` stays false.
  // Showing the cursor afterwards then teaches nothing.
  term_update(*t, "abc\x1b[?2");
  term_update(*t, "5l");
  EXPECT_FALSE(t->hide_seen);
  term_update(*t, "\x1b[?25h");
  EXPECT_FALSE(t->hides_cursor_to_draw);
  term_update(*t, "\x1b[?25lredraw");
  EXPECT_TRUE(t->hide_seen);
  // The feed that hides the cursor counts as the first one.
  EXPECT_EQ(t->feeds_while_hidden, 1u);
  term_update(*t, "\x1b[?25h");
  // A hide that was seen, followed by a show in a later feed, marks the program as one that hides
  // the cursor while it draws. The show also resets `hide_seen`.
  EXPECT_TRUE(t->hides_cursor_to_draw);
  EXPECT_FALSE(t->hide_seen);
}

TEST(TermLib, HeldWhileSynchronizedOrMidRedraw) {
  auto t = term_new(24, 80, 100);
  EXPECT_FALSE(term_output_held(*t));
  term_update(*t, "\x1b[?2026h");
  EXPECT_TRUE(term_output_held(*t));
  term_update(*t, "\x1b[?2026l");
  EXPECT_FALSE(term_output_held(*t));
  // Learned hide-to-draw: held for fewer than 8 feeds with the cursor hidden.
  term_update(*t, "\x1b[?25l");
  // This first hide and show teaches the habit; the next hide is the one that holds the output.
  term_update(*t, "\x1b[?25h");
  term_update(*t, "\x1b[?25l");
  // At the check in round `i`, `i` feeds have passed with the cursor hidden, as the hiding feed
  // counts as 1. The seventh "x" makes it 8, and the output is let go even though the cursor never
  // came back.
  for (int i = 1; i < 8; ++i) {
    EXPECT_TRUE(term_output_held(*t)) << i;
    term_update(*t, "x");
  }
  EXPECT_FALSE(term_output_held(*t));
}

TEST(TermLib, RestoreRebuildsHistoryAndScreen) {
  TermSnapshot snap;
  snap.rows = 3;
  snap.cols = 20;
  // The first line never resets its bold. The check on the second row's flags shows that the style
  // does not leak from one line into the next.
  snap.history = {"\x1b[1mold one", "old two"};
  snap.screen = "\x1b[Hnow";
  snap.title = "restored";
  auto t = term_restore(snap, 100);
  EXPECT_EQ(term_scrollback_rows(*t), 2u);
  EXPECT_EQ(term_title(*t), "restored");
  EXPECT_EQ(screen_text(*t, 0), "now");
  const auto rows = term_history_rows(*t, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].runs.at(0).text, "old one");
  EXPECT_EQ(rows[0].runs.at(0).flags, run_flag::bold);
  EXPECT_EQ(rows[1].runs.at(0).flags, 0);

  // One row: no trailing CR LF; the tail flag ends with U+3000 instead.
  TermSnapshot one;
  one.rows = 1;
  one.cols = 20;
  one.history = {"a", "b"};
  one.tail = true;
  auto t1 = term_restore(one, 100);
  // With a single row "b" stays on the screen and pushes just "a" into the history, while the
  // three-row snapshot above had both of its lines there.
  EXPECT_EQ(term_scrollback_rows(*t1), 1u);
  EXPECT_EQ(screen_text(*t1, 0), "b\u3000");
}

TEST(TermLib, RestoreDoesNotReplayOldRequests) {
  TermSnapshot snap;
  // Restoring feeds saved output through a terminal again, so without care old bells,
  // notifications, clipboard writes and progress would all take effect a second time.
  snap.history = {"\a\x1b]9;old\x07", "\x1b]52;c;aGk=\x07"};
  snap.screen = "\a\x1b]9;4;1;50\x07\x1b]777;notify;t;b\x1b\\";
  auto t = term_restore(snap, 100);
  EXPECT_TRUE(term_drain_events(*t).empty());
  EXPECT_EQ(term_take_clipboard(*t), std::nullopt);
  EXPECT_FALSE(t->progress);
  // Requests made after the restore are collected as usual. Exactly one event also shows that
  // nothing old was queued late.
  term_update(*t, "\a");
  EXPECT_EQ(term_drain_events(*t).size(), 1u);
  EXPECT_FALSE(t->progress);
}

TEST(TermLib, HistoryCountersFollowScrolling) {
  auto t = term_new(3, 10, 5);
  const auto [gen0, added0] = term_history_counters(*t);
  EXPECT_EQ(added0, 0u);
  // Four line ends on three rows: the cursor reaches the bottom after two, and the other two each
  // scroll a row into the history.
  term_update(*t, "1\r\n2\r\n3\r\n4\r\n");
  EXPECT_EQ(term_history_counters(*t), std::make_pair(gen0, std::uint64_t{2}));
  // Five more rows make 7, but the history holds 5, so the oldest two are dropped.
  term_update(*t, "5\r\n6\r\n7\r\n8\r\n9\r\n");
  // The scrollback is full: rows dropped from its top make the reader start again.
  EXPECT_EQ(term_scrollback_rows(*t), 5u);
  EXPECT_GT(term_history_counters(*t).first, gen0);
  const auto gen1 = term_history_counters(*t).first;
  // A resize starts a new generation and sets the count of added rows back to 0, so positions from
  // before it no longer apply.
  term_resize(*t, 4, 10);
  EXPECT_EQ(term_history_counters(*t), std::make_pair(gen1 + 1, std::uint64_t{0}));
}

TEST(TermLib, AnalysisIsPacedOnTheInjectedClock) {
  // Declared before the terminal, which is given its address, so it is destroyed after it.
  FakeMono clock;
  auto t = term_new(10, 40, 100, &clock);
  term_update(*t, "\x1b[?1049h");
  // Entering the alternate screen analyses at once.
  EXPECT_EQ(t->region.last_run, clock.t);
  EXPECT_FALSE(t->region.changed);
  clock.t += 2ms;
  term_update(*t, "x");
  EXPECT_TRUE(t->region.changed);  // within 4 ms: left for the deferred run
  // Runs the postponed analysis without waiting for the 4 ms to pass.
  term_region_refresh(*t);
  EXPECT_FALSE(t->region.changed);
  EXPECT_EQ(t->region.last_run, clock.t);
  // Exactly 4 ms since the last run is already enough.
  clock.t += 4ms;
  term_update(*t, "y");
  EXPECT_FALSE(t->region.changed);

  // A learned hide-to-draw program: up to 24 feeds skipped while hidden; the
  // feed that shows the cursor analyses at once.
  term_update(*t, "\x1b[?25l");
  clock.t += 10ms;
  term_update(*t, "\x1b[?25h");
  EXPECT_TRUE(t->region.hides_cursor);
  term_update(*t, "\x1b[?25l");
  // The hiding feed is the first skipped one.
  for (int i = 0; i < 23; ++i) {
    // Each step is longer than the 4 ms pacing, so the hidden cursor alone explains the skipping.
    // The hiding feed and these 23 make 24; the feed after the loop is the 25th and analyses.
    clock.t += 10ms;
    term_update(*t, "z");
    EXPECT_TRUE(t->region.changed) << i;
  }
  clock.t += 10ms;
  term_update(*t, "z");
  EXPECT_FALSE(t->region.changed);
  term_update(*t, "\x1b[?25l");
  term_update(*t, "w");
  EXPECT_TRUE(t->region.changed);
  // The clock has not moved since the last run, so showing the cursor overrides the pacing too.
  term_update(*t, "\x1b[?25h");
  EXPECT_FALSE(t->region.changed);

  // Back on the primary screen the tracker is emptied.
  term_update(*t, "\x1b[?1049l");
  EXPECT_TRUE(t->region.empty());
}

TEST(TermLib, PromptRowsOfScreenAndHistory) {
  auto t = term_new(3, 10, 100);
  term_update(*t, "\x1b]133;A\x07$ ls\r\n\x1b]133;A;k=s\x07> x\r\nout");
  const TermReader screen = term_screen_reader(*t);
  EXPECT_TRUE(term_row_is_prompt(screen, 0));
  EXPECT_FALSE(term_row_is_prompt(screen, 1));  // a continuation starts no prompt
  EXPECT_FALSE(term_row_is_prompt(screen, 2));
  EXPECT_FALSE(term_row_is_prompt(screen, 3));  // below the screen
  // Rows count from the reader's first row: the prompt scrolled into history.
  term_update(*t, "\r\n\r\n");
  // The two line ends scrolled two rows away. A window with 2 history rows therefore starts at "$
  // ls", and the continuation is its row 1.
  const TermReader window = term_history_window(*t, 2);
  EXPECT_TRUE(term_row_is_prompt(window, 0));
  EXPECT_FALSE(term_row_is_prompt(window, 1));
}

TEST(TermLib, CursorAndPointerShapes) {
  auto t = term_new(24, 80, 0);
  // Taken once, before any feed: the reader follows the terminal's current state and does not keep
  // a copy of it.
  const TermReader r = term_screen_reader(*t);
  EXPECT_EQ(term_cursor_shape(r), std::nullopt);  // hollow block by default
  struct Case {
    std::string seq;
    CursorShape want;
  };
  // The number in CursorShape is 0 for a block, 1 for an underline and 2 for a bar.
  const Case cases[] = {{"\x1b[1 q", {true, 0}},
                        {"\x1b[2 q", {false, 0}},
                        {"\x1b[4 q", {false, 1}},
                        {"\x1b[5 q", {true, 2}},
                        {"\x1b[6 q", {false, 2}}};
  for (const auto& c : cases) {
    // Mode 12 is set to agree with the blinking that the shape sequence itself asks for.
    term_update(*t, c.seq + (c.want.blinking ? "\x1b[?12h" : "\x1b[?12l"));
    EXPECT_EQ(term_cursor_shape(r), c.want) << c.seq.substr(1);
  }
  EXPECT_EQ(mouse_shape_css(0), "default");
  // A shape number without a CSS name, or one past the end of the table, gives an empty string.
  EXPECT_EQ(mouse_shape_css(8), "");
  EXPECT_EQ(mouse_shape_css(33), "zoom-out");
  EXPECT_EQ(mouse_shape_css(40), "");
  term_update(*t, "\x1b]22;pointer\x1b\\");
  EXPECT_EQ(term_mouse_shape_css(r), "pointer");
}

}  // namespace
}  // namespace tamba::term
