// Styled rows read out of a real terminal: runs, hashes, links, rendering
// text lines.
#include <gtest/gtest.h>

#include "tamba-term/lib.hpp"
#include "tamba-term/row_build.hpp"
#include "tamba-term/screen.hpp"

namespace tamba::term {
namespace {

// Gives back row 0 alone, so the bytes must leave what is being tested on the first line: with 4
// rows, a fifth line would scroll it away.
StyledRow row_of(std::string_view bytes, std::uint16_t cols = 80) {
  auto t = term_new(4, cols, 0);
  term_update(*t, bytes);
  return term_row_cells(term_screen_reader(*t), 0);
}

TEST(TermKitRows, RunsSplitAtStyleAndWideCells) {
  // The bold run covers columns 0 and 1, so the plain "c" opens a second run at column 2, and
  // `used` is 3.
  const StyledRow bold = row_of("\x1b[1mab\x1b[0mc");
  ASSERT_EQ(bold.runs.size(), 2u);
  EXPECT_EQ(bold.runs[0].text, "ab");
  EXPECT_EQ(bold.runs[0].flags, run_flag::bold);
  EXPECT_EQ(bold.runs[1].column, 2);
  EXPECT_EQ(bold.used, 3);

  // A wide character gets a run of its own even when the style does not change. It fills two
  // columns, so `used` is 2 + 2 = 4 for three characters.
  const StyledRow wide = row_of("ab\u4e2d");
  ASSERT_EQ(wide.runs.size(), 2u);
  EXPECT_EQ(wide.runs[1].text, "\u4e2d");
  EXPECT_EQ(wide.runs[1].width, 2);
  EXPECT_EQ(wide.used, 4);

  // Unstyled spaces count as unused even though they were written.
  const StyledRow blank = row_of(std::string(80, ' '));
  EXPECT_TRUE(blank.runs.empty());
  EXPECT_EQ(blank.used, 0);

  // Colours and underline styles.
  const StyledRow colour = row_of("\x1b[31;42mx\x1b[38;2;1;2;3;4:3;58;5;9my");
  ASSERT_EQ(colour.runs.size(), 2u);
  // A colour is a tag combined with a value: the palette index (31 gives 1, 42 gives 2) or the
  // three RGB bytes, where 1;2;3 becomes 0x010203.
  EXPECT_EQ(colour.runs[0].fg, kColorPalette | 1);
  EXPECT_EQ(colour.runs[0].bg, kColorPalette | 2);
  EXPECT_EQ(colour.runs[1].fg, kColorRgb | 0x010203);
  // 4:3 selects underline style 3, and 58;5;9 colours the underline from the palette without
  // touching the text colour.
  EXPECT_EQ(colour.runs[1].underline, 3);
  EXPECT_EQ(colour.runs[1].underline_color, kColorPalette | 9);
}

TEST(TermKitRows, HashFollowsContentStyleAndPrompt) {
  EXPECT_EQ(row_of("same").hash, row_of("same").hash);
  EXPECT_NE(row_of("same").hash, row_of("samf").hash);
  EXPECT_NE(row_of("same").hash, row_of("\x1b[1msame").hash);
  // The prompt mark prints nothing, but it changes the hash, so two rows that look the same can
  // still differ.
  EXPECT_NE(row_of("same").hash, row_of("\x1b]133;A\x07same").hash);
  // Trailing blanks are part of the hashed cells but not of the runs.
  EXPECT_EQ(row_of("a").runs, row_of("a   ").runs);
}

TEST(TermKitRows, LinksAreKeptOnlyWhenPlain) {
  struct Case {
    std::string uri;
    bool kept;
  };
  // The limit is 2048 bytes inclusive. The bytes c2 85 are valid UTF-8 for U+0085, a control
  // character, and that is enough to refuse the link.
  const Case cases[] = {{"https://example.com/a", true},
                        {std::string(2048, 'u'), true},
                        {std::string(2049, 'u'), false},
                        {"http://a\xc2\x85", false}};
  for (const auto& c : cases) {
    const StyledRow r = row_of("\x1b]8;;" + c.uri + "\x1b\\link\x1b]8;;\x1b\\ after");
    ASSERT_FALSE(r.runs.empty());
    // Compares four characters because a refused link leaves "link" and " after" in the same
    // style, so they can share a run.
    EXPECT_EQ(r.runs[0].text.substr(0, 4), "link");
    // Refusing a link drops the target but keeps the text.
    EXPECT_EQ(r.runs[0].link.has_value(), c.kept) << c.uri.size();
    if (c.kept) {
      EXPECT_EQ(*r.runs[0].link, c.uri);
    }
  }
  EXPECT_TRUE(link_acceptable("x"));
  EXPECT_FALSE(link_acceptable("http://a\tb"));
  EXPECT_FALSE(link_acceptable("http://a\x7f"));
  EXPECT_FALSE(link_acceptable("http://\xff"));
  EXPECT_FALSE(link_acceptable(""));
}

TEST(TermKitRows, LinesRenderThroughAScratchTerminal) {
  // Each input line gives one row, the empty one included, so row indexes match line indexes.
  const auto rows = term_lines_to_rows({"\x1b[1mbold\x1b[0m plain", "", "\x1b[31mred"}, 40);
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0].flags, run_flag::bold);
  EXPECT_TRUE(rows[1].empty());
  ASSERT_EQ(rows[2].size(), 1u);
  EXPECT_EQ(rows[2][0].fg, kColorPalette | 1);
}

TEST(TermKitRows, PlainTextPadsBetweenCells) {
  auto t = term_new(4, 40, 0);
  // Column 5 counts from 1, so "b" lands in cell 4. Cells 1 to 3 were never written and read as
  // three spaces, while the blanks typed after "c" are dropped.
  term_update(*t, "a\x1b[5Gb\u4e2dc   ");
  const auto [text, any] = term_row_text(term_screen_reader(*t), 0, 40);
  EXPECT_EQ(text, "a   b\u4e2dc");
  EXPECT_TRUE(any);
  // The last argument limits the columns read: cells 0 to 2 hold "a" and two gaps, which are
  // trimmed.
  EXPECT_EQ(term_row_text(term_screen_reader(*t), 0, 3).first, "a");
  EXPECT_FALSE(term_row_text(term_screen_reader(*t), 1, 40).second);
}

}  // namespace
}  // namespace tamba::term
