// Run lists without a terminal: trimming, clipping, wrapping, content text.
#include <gtest/gtest.h>

#include "tamba-term/rows.hpp"

namespace tamba::term {
namespace {

// A width of 0 means one cell per character. Text with double-width characters must pass its
// width, as one such character counts as 1 but takes 2 cells.
Run run(std::string text, std::uint16_t column, std::uint16_t width = 0) {
  term::Run r;
  r.width = width ? width : static_cast<std::uint16_t>(utf8_chars(text));
  r.text = std::move(text);
  r.column = column;
  return r;
}

std::vector<std::string> texts(const std::vector<Runs>& lines) {
  std::vector<std::string> out;
  for (const Runs& l : lines) {
    std::string s;
    for (const term::Run& r : l) s += r.text;
    out.push_back(s);
  }
  return out;
}

TEST(TermRows, TrimDropsOnlyPlainTrailingBlanks) {
  Runs spaces{run(std::string(80, ' '), 0)};
  term_row_trim(spaces);
  EXPECT_TRUE(spaces.empty());

  // The second run is all blank and goes away whole. The first then ends the row and loses its two
  // spaces, and its width must shrink from 4 to 2 with the text.
  Runs tail{run("ab  ", 0), run("   ", 4)};
  term_row_trim(tail);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].text, "ab");
  EXPECT_EQ(tail[0].width, 2);

  // Each turn sets one attribute that shows even on a blank cell: a background, inverse, an
  // underline or a strikethrough. Trimming such a run would change what is seen.
  for (auto mark : {0, 1, 2, 3}) {
    Runs styled{run("ab", 0), run("  ", 2)};
    if (mark == 0) styled[1].bg = kColorPalette | 4;
    if (mark == 1) styled[1].flags = run_flag::inverse;
    if (mark == 2) styled[1].underline = 1;
    if (mark == 3) styled[1].flags = run_flag::strikethrough;
    term_row_trim(styled);
    EXPECT_EQ(styled.size(), 2u) << mark;
  }
  // Bold blanks are still blank.
  Runs bold{run("ab", 0), run("  ", 2)};
  bold[1].flags = run_flag::bold;
  term_row_trim(bold);
  EXPECT_EQ(bold.size(), 1u);
  // A wide run is never trimmed.
  Runs wide{run("\u4e2d ", 0, 3)};
  term_row_trim(wide);
  // The run has 2 characters in 3 cells, so characters and cells do not match one to one and its
  // trailing space stays.
  EXPECT_EQ(wide[0].text, "\u4e2d ");
}

TEST(TermRows, ClipCutsSimpleRunsAndDropsWideOnes) {
  // The runs take columns 0 to 4, 5 to 8 and 9 to 12.
  const Runs row{run("hello", 0), run("\u4e2d\u6587", 5, 4), run("tail", 9)};
  struct Case {
    std::uint16_t width;
    std::vector<std::string> texts;
  };
  // Width 7 falls inside the wide run, which is dropped whole and leaves just "hello". Width 11
  // falls inside "tail", where one character is one cell, so "ta" stays.
  const Case cases[] = {
      {3, {"hel"}},
      {5, {"hello"}},
      {7, {"hello"}},
      {9, {"hello", "\u4e2d\u6587"}},
      {11, {"hello", "\u4e2d\u6587", "ta"}},
      {40, {"hello", "\u4e2d\u6587", "tail"}},
  };
  for (const auto& c : cases) {
    const Runs out = term_row_clip(row, c.width);
    std::vector<std::string> got;
    for (const term::Run& r : out) got.push_back(r.text);
    EXPECT_EQ(got, c.texts) << c.width;
    // No run may reach past the clip width, whether it was cut, dropped or left alone.
    for (const term::Run& r : out) EXPECT_LE(r.end(), c.width);
  }
}

TEST(TermRows, WrapToWidth) {
  EXPECT_EQ(texts(term_rows_to_lines({run("abcdefghij", 0)}, 4)),
            (std::vector<std::string>{"abcd", "efgh", "ij"}));
  // The twelve columns would make three lines of four. The blanks that share a line with "ef"
  // stay, while the line made of blanks alone is left out.
  EXPECT_EQ(texts(term_rows_to_lines({run("abcdef", 0), run("      ", 6)}, 4)),
            (std::vector<std::string>{"abcd", "ef  "}));
  // The wide run at columns 3-4 does not fit the first line and moves whole.
  const auto lines = term_rows_to_lines({run("abc", 0), run("\u4e2d", 3, 2)}, 4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 1u);
  // Columns count anew on each wrapped line, so the run that began at column 3 now begins at 0.
  EXPECT_EQ(lines[1][0].column, 0);
  EXPECT_EQ(lines[1][0].text, "\u4e2d");
  // Fits already, or nothing to wrap at: one copy.
  EXPECT_EQ(term_rows_to_lines({run("abc", 0)}, 4).size(), 1u);
  // At width 1 the row is not wrapped at all, and an empty row still gives one line.
  EXPECT_EQ(term_rows_to_lines({run("abcdef", 0)}, 1).size(), 1u);
  EXPECT_EQ(term_rows_to_lines({}, 4).size(), 1u);
  // Characters of one run join on a line; two runs keep their styles apart.
  Runs two{run("abc", 0), run("def", 3)};
  two[1].flags = run_flag::bold;
  const auto split = term_rows_to_lines(two, 4);
  ASSERT_EQ(split.size(), 2u);
  ASSERT_EQ(split[0].size(), 2u);
  // The bold run is cut between "d" and "ef". Both parts keep their own run, and the flag is
  // checked on the part that moved to the second line.
  EXPECT_EQ(split[0][1].text, "d");
  EXPECT_EQ(split[1][0].text, "ef");
  EXPECT_EQ(split[1][0].flags, run_flag::bold);
}

TEST(TermRows, ContentTextSkipsSpacesAndBoxDrawing) {
  // The two rows are joined with nothing between them, and the wide space U+3000 is skipped like
  // an ordinary one.
  EXPECT_EQ(term_content_text({{run("\u2502 a b \u2502", 0)}, {run("\u2500\u2500c\u3000d", 0)}}),
            "abcd");
}

}  // namespace
}  // namespace tamba::term
