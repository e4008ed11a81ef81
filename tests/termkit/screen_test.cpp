// The screen model: scrollback, clusters and widths, editing operations,
// alternate screens, resize and tracked positions.
#include <gtest/gtest.h>

#include "termkit/dump.hpp"

namespace tamba::termkit {
namespace {

using testing::all_text;
using testing::make_term;
using testing::row_text;

std::string active(const Terminal& t) {
  std::string out;
  // Every row ends in a newline, the last one too, so an expected string has exactly as many
  // newlines as the screen has rows. Blank cells after a row's text do not appear.
  for (uint32_t y = 0; y < t.rows(); ++y) out += row_text(t, PointTag::Active, y) + "\n";
  return out;
}

TEST(TermkitScreen, ScrollbackKeepsItsLimit) {
  auto t = make_term(5, 2, 3);
  // Six lines on two rows push four into the history. The limit of 3 drops "1", the oldest, so
  // history row 0 is "2" and row 3 is one past the end.
  t->write("1\r\n2\r\n3\r\n4\r\n5\r\n6");
  EXPECT_EQ(t->scrollback_rows(), 3u);
  EXPECT_EQ(all_text(*t), "2\n3\n4\n5\n6\n");
  EXPECT_EQ(row_text(*t, PointTag::History, 0), "2");
  EXPECT_FALSE(t->grid_ref(Point{PointTag::History, 0, 3}));
  auto none = make_term(5, 2, 0);
  none->write("1\r\n2\r\n3");
  EXPECT_EQ(none->scrollback_rows(), 0u);
}

TEST(TermkitScreen, ClusterWidthsByPolicy) {
  struct Case {
    const char* text;
    // Columns the cursor has moved after the text, under each policy. Codepoint adds up the widths
    // of the single code points, so thumbs up and its skin tone take 2 + 2 = 4, while Graphemes
    // gives the whole cluster 2. The stored text is the same under both.
    uint16_t graphemes_x, codepoint_x;
    const char* shown = nullptr;  // the row's text when not `text`
  };
  const Case cases[] = {
      {"e\xcc\x81", 1, 1},                                     // e + combining acute
      {"\xf0\x9f\x98\x80", 2, 2},                              // grinning face
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2, 1},                      // heart + VS16
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2, 2},              // flag DE: two indicators
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2, 4},              // thumbs up + skin tone
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", 2, 4},  // woman technologist (ZWJ)
      {"\xe4\xb8\xad\xe6\x96\x87", 4, 4},                      // two CJK
      // A style change does not part a character from its combining mark.
      {"e\x1b[1m\xcc\x81x", 2, 2, "e\xcc\x81x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = make_term(10, 1, 0, WidthPolicy::Graphemes);
    auto p = make_term(10, 1, 0, WidthPolicy::Codepoint);
    g->write(c.text);
    p->write(c.text);
    EXPECT_EQ(g->cursor().x, c.graphemes_x);
    EXPECT_EQ(p->cursor().x, c.codepoint_x);
    EXPECT_EQ(row_text(*g, PointTag::Active, 0), c.shown ? c.shown : c.text);
    EXPECT_EQ(row_text(*p, PointTag::Active, 0), c.shown ? c.shown : c.text);
  }
}

TEST(TermkitScreen, EditingOperations) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* screen;
  };
  // Two rows traced. In "scroll region" the margins cover rows 2 and 3 and setting them homes the
  // cursor, so "a" lands above the region and stays when "d" scrolls "b" out. In "tabs" the first
  // tab stops at column 9; once all stops are cleared, the next one runs to the last column, where
  // "c" lands.
  const Case cases[] = {
      {"insert chars", "abcdef\x1b[1;3H\x1b[2@", "ab  cdef\n\n\n"},
      {"delete chars", "abcdef\x1b[1;2H\x1b[2P", "adef\n\n\n"},
      {"erase chars", "abcdef\x1b[1;2H\x1b[3X", "a   ef\n\n\n"},
      {"erase line right", "abcdef\x1b[1;3H\x1b[K", "ab\n\n\n"},
      {"erase line left", "abcdef\x1b[1;3H\x1b[1K", "   def\n\n\n"},
      {"erase below", "a\r\nb\r\nc\x1b[2;1H\x1b[J", "a\n\n\n"},
      {"erase above", "a\r\nb\r\nc\x1b[2;1H\x1b[1J", "\n\nc\n"},
      {"insert line", "a\r\nb\r\nc\x1b[2;1H\x1b[L", "a\n\nb\n"},
      {"delete line", "a\r\nb\r\nc\x1b[1;1H\x1b[M", "b\nc\n\n"},
      {"scroll region", "\x1b[2;3ra\r\nb\r\nc\r\nd", "a\nc\nd\n"},
      {"reverse index", "a\x1b[1;1H\x1bMb", "b\na\n\n"},
      {"tabs", "a\tb\x1b[3g\r\tc", "a       bc\n\n\n"},
      {"origin mode", "\x1b[2;3r\x1b[?6h\x1b[1;1Hx", "\nx\n\n"},
      {"line drawing", "\x1b(0qx\x1b(Bq", "\xe2\x94\x80\xe2\x94\x82q\n\n\n"},
      {"insert mode", "abc\x1b[1;1H\x1b[4hX", "Xabc\n\n\n"},
      {"cursor moves", "\x1b[3;5Hx\x1b[2Ay\x1b[1;1H\x1b[2Bz", "     y\n\nz   x\n"},
      {"wide overwritten", "\xe4\xb8\xad\x1b[1;2Hx", " x\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_term(10, 3, 0);
    t->write(c.bytes);
    EXPECT_EQ(active(*t), c.screen);
  }
}

TEST(TermkitScreen, AlternateScreenKeepsThePrimary) {
  auto t = make_term(10, 3);
  // Mode 1049 saves the cursor before it switches, here at the start of the second row. Leaving
  // the mode restores it, which the check for y = 1 below relies on.
  t->write("main\r\n\x1b[?1049h\x1b[Halt\x1b[2;1Hmore");
  EXPECT_EQ(active(*t), "alt\nmore\n\n");
  EXPECT_EQ(t->scrollback_rows(), 0u);
  // The alternate screen never feeds the history.
  t->write("\r\n\n\n\n\n");
  EXPECT_EQ(t->scrollback_rows(), 0u);
  t->write("\x1b[?1049l");
  EXPECT_EQ(active(*t), "main\n\n\n");
  EXPECT_EQ(t->cursor().y, 1);
}

TEST(TermkitScreen, ClearScrollsThePrimaryIntoHistory) {
  auto t = make_term(10, 3);
  t->write("one\r\ntwo\x1b[H\x1b[2J");
  // Five rows in all: the two that held text, now history, and three blank ones on the screen. The
  // unused third row is not pushed into the history.
  EXPECT_EQ(all_text(*t), "one\ntwo\n\n\n\n");
  t->write("\x1b[3J");
  EXPECT_EQ(t->scrollback_rows(), 0u);
}

TEST(TermkitScreen, ResizeRewrapsWithAutowrap) {
  auto t = make_term(6, 3);
  t->write("abcdefgh\r\nxy");
  EXPECT_EQ(active(*t), "abcdef\ngh\nxy\n");
  ASSERT_EQ(t->resize(10, 3), Result::Success);
  // Row 1 was marked as wrapping into row 2, so widening joins them again. "xy" came after a real
  // line break and stays on its own row, and the cursor stays behind it.
  EXPECT_EQ(active(*t), "abcdefgh\nxy\n\n");
  EXPECT_EQ(t->cursor().x, 2);
  EXPECT_EQ(t->cursor().y, 1);
  ASSERT_EQ(t->resize(4, 3), Result::Success);
  EXPECT_EQ(all_text(*t), "abcd\nefgh\nxy\n");
  EXPECT_EQ(t->cursor().y, 2);
  // Without autowrap rows are cut, not re-wrapped.
  auto n = make_term(6, 2);
  n->write("abcdef\x1b[?7l");
  ASSERT_EQ(n->resize(3, 2), Result::Success);
  EXPECT_EQ(active(*n), "abc\n\n");
}

TEST(TermkitScreen, ErasingARowsStartEndsTheWrapIntoIt) {
  struct Case {
    const char* erase;  // at row 2, column 1
    const char* shown;  // after widening to 12 columns
  };
  // Row 2 starts as "gh", the wrapped rest of row 1. A line erase that includes its first column
  // ends the wrap, even 1K, which clears just that one cell. Erasing characters ends it when all 6
  // columns are covered but not for 2, so there "new" is still joined to "abcdef".
  const Case cases[] = {
      {"\x1b[2K", "abcdef\nnew\n"}, {"\x1b[K", "abcdef\nnew\n"},  {"\x1b[1K", "abcdef\nnew\n"},
      {"\x1b[6X", "abcdef\nnew\n"}, {"\x1b[2X", "abcdefnew\n\n"}, {"", "abcdefnew\n\n"},
  };
  for (const auto& c : cases) {
    auto t = make_term(6, 2);
    t->write(std::string("abcdefgh\x1b[2;1H") + c.erase + "new");
    ASSERT_EQ(t->resize(12, 2), Result::Success);
    EXPECT_EQ(active(*t), c.shown) << c.erase + 1;
  }
  // The newest history row counts as the row above the screen's top.
  auto t = make_term(6, 2);
  // Three rows on a two-row screen: "abcdef" is already history and its rest "gh" is the top row.
  // Erasing that row has to end a wrap that begins in the history, or widening would join "new" to
  // "abcdef".
  t->write("abcdefgh\r\nx\x1b[1;1H\x1b[2Knew");
  ASSERT_EQ(t->resize(12, 2), Result::Success);
  EXPECT_EQ(all_text(*t), "abcdef\nnew\nx\n");
}

TEST(TermkitScreen, ShrinkingKeepsTheCursorRow) {
  auto t = make_term(5, 4);
  t->write("1\r\n2\r\n3\r\n4");
  // The cursor is on the last row, so the rows are taken from the top and go into the history.
  // Growing again brings them back from there.
  ASSERT_EQ(t->resize(5, 2), Result::Success);
  EXPECT_EQ(active(*t), "3\n4\n");
  EXPECT_EQ(t->scrollback_rows(), 2u);
  ASSERT_EQ(t->resize(5, 4), Result::Success);
  EXPECT_EQ(active(*t), "1\n2\n3\n4\n");
}

TEST(TermkitScreen, TrackedPositionsFollowTheirRow) {
  auto t = make_term(5, 2, 3);
  uint32_t slot = 0;
  ASSERT_EQ(t->pin_new(Point{PointTag::Active, 0, 0}, slot), Result::Success);
  t->write("a\r\nb\r\nc");
  auto p = t->pin_point(slot, PointTag::Screen);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->y, 0u);
  // The row still exists but has scrolled off the screen, so there is no position for it in Active
  // coordinates.
  EXPECT_FALSE(t->pin_point(slot, PointTag::Active));
  EXPECT_EQ(t->pin_point(slot, PointTag::History)->y, 0u);
  t->write("\r\nd\r\ne\r\nf\r\ng");  // the pinned row leaves the history
  // Seven lines were written and 3 + 2 rows are kept, so "a" is gone. The pin stays usable and
  // moves to the oldest row left.
  EXPECT_EQ(t->pin_point(slot, PointTag::Screen)->y, 0u);
  ASSERT_EQ(t->pin_move(slot, Point{PointTag::Active, 1, 1}), Result::Success);
  // Screen coordinates count the history first: 3 history rows plus active row 1 give 4.
  EXPECT_EQ(t->pin_point(slot, PointTag::Screen)->y, 4u);
  EXPECT_EQ(t->pin_point(slot, PointTag::Active)->y, 1u);
  t->pin_free(slot);
  EXPECT_FALSE(t->pin_point(slot, PointTag::Screen));
  // A freed slot is refused until pin_new hands it out again, and a point outside the two rows
  // gets no pin at all.
  EXPECT_EQ(t->pin_move(slot, Point{PointTag::Active, 0, 0}), Result::InvalidValue);
  EXPECT_EQ(t->pin_new(Point{PointTag::Active, 0, 9}, slot), Result::InvalidValue);
}

TEST(TermkitScreen, SetModeAndTitle) {
  auto t = make_term(5, 2);
  // The numbers are DEC private modes. One the terminal does not know is reported as Unsupported
  // and not silently accepted.
  EXPECT_EQ(t->set_mode(2004, true), Result::Success);
  EXPECT_TRUE(t->mode(2004));
  EXPECT_EQ(t->set_mode(7, false), Result::Success);
  EXPECT_FALSE(t->mode(7));
  EXPECT_EQ(t->set_mode(4242, true), Result::Unsupported);
  EXPECT_EQ(t->set_title("hi"), Result::Success);
  EXPECT_EQ(t->title(), "hi");
  // The title set by the call and the one set by the output share one value, so the later one
  // wins.
  t->write("\x1b]2;there\x07");
  EXPECT_EQ(t->title(), "there");
}

}  // namespace
}  // namespace tamba::termkit
