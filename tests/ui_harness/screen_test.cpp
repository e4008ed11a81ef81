// The stand-in user interface's own screen: frames carry only the rows that
// changed, and the screen it shows is what all of them build.
#include <gtest/gtest.h>

#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

struct Span {
  std::uint16_t column;
  std::string text;
};
struct Row {
  std::uint16_t number;
  std::vector<Span> spans;
};

// A screen event's bytes past its tag, as the library writes them.
walk::ScreenFrame frame(std::uint16_t rows, bool full, const std::vector<Row>& changed) {
  Args a;
  a.u32(7).u16(rows).u16(30).flag(full).u32(static_cast<std::uint32_t>(changed.size()));
  for (const auto& r : changed) {
    a.u16(r.number).u32(static_cast<std::uint32_t>(r.spans.size()));
    for (const auto& s : r.spans)
      a.u16(s.column)
          .u16(static_cast<std::uint16_t>(s.text.size()))
          .str(s.text)
          .u32(0)
          .u32(0)
          .u8(0)
          .u8(0)
          .u32(0)
          .str("");
    a.flag(false);
  }
  a.u16(2).u16(1);  // the cursor; the rest of the record is not read
  Reply reply(a.data());
  return walk::screen_frame(reply);
}

TEST(UiScreen, PartialFramesBuildTheWholeScreen) {
  walk::Screen screen;
  screen.apply(frame(4, true, {{0, {{0, "$ echo hello from the phone"}}}, {1, {}}}));
  // Partial frames: each names only its own rows, which replace whole rows.
  screen.apply(frame(4, false, {{1, {{0, "hello from the phone phone"}}}}));
  screen.apply(frame(4, false, {{1, {{0, "hello from the phone"}}}, {2, {{0, "$ "}}}}));
  auto last = frame(4, false, {{3, {{0, "a"}, {4, "b"}}}});
  EXPECT_EQ(last.cursor_row, 1u);
  screen.apply(last);
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{"$ echo hello from the phone",
                                                     "hello from the phone", "$ ", "a   b"}));
  EXPECT_TRUE(screen.holds("echo hello from the phone"));
  EXPECT_TRUE(screen.holds("hello from the phone", true));
  EXPECT_FALSE(screen.holds("hello from the phonee phone"));

  // A full frame (after a resize) starts again from blank rows.
  screen.apply(frame(2, true, {{1, {{0, "x"}}}}));
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{"", "x"}));
  EXPECT_FALSE(screen.holds("hello from the phone"));
}

TEST(UiScreen, DescribedForReplay) {
  EXPECT_EQ(walk::describe(frame(3, false, {{2, {{0, "a\"b\\"}}}})),
            "session 7, 3 rows x 30, partial, cursor at row 1 column 2\n  row 2: \"a\\\"b\\\\\"\n");
  EXPECT_EQ(walk::escaped("\x1b[H$ \r\n\xc3\xa9"), "\\x1b[H$ \\r\\n\\xc3\\xa9");
}

}  // namespace
}  // namespace tamba::ui
