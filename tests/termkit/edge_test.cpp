// The kit's edge cases: sequences that break other state machines, styles
// that other screen layers drop, and what is handed to the caller as data.
#include <gtest/gtest.h>

#include "tamba-termkit/mouse.hpp"
#include "termkit/dump.hpp"

namespace tamba::termkit {
namespace {

using testing::make_term;
using testing::row_text;

// The point must lie on the active screen, as the result of grid_ref is used without a check.
Style style_at(const Terminal& t, uint16_t x, uint32_t y) {
  return t.grid_ref(Point{PointTag::Active, x, y})->style();
}

TEST(TermkitEdge, ZeroSizeIsInvalid) {
  std::unique_ptr<Terminal> t;
  EXPECT_EQ(Terminal::create(0, 5, {}, t), Result::InvalidValue);
  EXPECT_EQ(Terminal::create(5, 0, {}, t), Result::InvalidValue);
  // A failed create leaves the caller's pointer null, and a failed resize below leaves the old
  // size in force.
  EXPECT_EQ(t, nullptr);
  auto ok = make_term(4, 2);
  EXPECT_EQ(ok->resize(0, 3), Result::InvalidValue);
  EXPECT_EQ(ok->cols(), 4);
}

TEST(TermkitEdge, ResultTexts) {
  struct Case {
    Result code;
    const char* text;
  };
  const Case cases[] = {{Result::OutOfMemory, "out of memory"},
                        {Result::InvalidValue, "invalid value"},
                        {Result::OutOfSpace, "out of space"},
                        {Result::NoValue, "no value"},
                        {Result::Io, "I/O error"},
                        {Result::LimitExceeded, "limit exceeded"},
                        {Result::Rejected, "rejected"},
                        {Result::Unsupported, "unsupported"},
                        {static_cast<Result>(-9), "libghostty-vt error -9"},
                        {static_cast<Result>(42), "libghostty-vt error 42"}};
  // The last two codes have no name in the table, so their text falls back to the number, whether
  // negative or positive.
  for (const auto& c : cases) EXPECT_EQ(result_text(static_cast<int>(c.code)), c.text);
}

TEST(TermkitEdge, ManyCsiParametersKeepTheFirstTwentyFour) {
  auto t = make_term(20, 3);
  std::string seq = "\x1b[";
  for (int i = 0; i < 20; ++i) seq += "0;";
  seq += "1mB";  // the 21st parameter still counts
  t->write(seq);
  EXPECT_TRUE(style_at(*t, 0, 0).flags & style_flag::bold);
  // The first 24 parameters all ask for italic. The closing 4 is number 5001 and lies far past
  // that limit, so the sequence must still end cleanly at its "m" and let "C" print.
  std::string many = "\x1b[";
  for (int i = 0; i < 5000; ++i) many += "3;";
  many += "4mC\x1b[0m";
  t->write(many);
  EXPECT_EQ(row_text(*t, PointTag::Active, 0), "BC");
  EXPECT_TRUE(style_at(*t, 1, 0).flags & style_flag::italic);
}

TEST(TermkitEdge, HugeSingleWrites) {
  auto t = make_term(10, 3, 5);
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "line" + std::to_string(i % 10) + "\r\n";
  // 300000 lines of 7 bytes make 2100000 bytes, just over the 2097152 that are 2 MiB.
  ASSERT_GT(big.size(), 2u << 20);
  t->write(big);
  // The final line break leaves the cursor on an empty third row, so the last line, 299999 with
  // the digit 9, is in the middle row.
  EXPECT_EQ(row_text(*t, PointTag::Active, 1), "line9");
  EXPECT_EQ(t->scrollback_rows(), 5u);
  // An over-long OSC string is dropped whole; what follows prints.
  std::string osc = "\x1b]0;" + std::string(5u << 20, 'x') + "\x07ok";
  t->write(osc);
  EXPECT_EQ(t->title(), "");
  EXPECT_EQ(row_text(*t, PointTag::Active, 2), "ok");
}

TEST(TermkitEdge, SplitUtf8AndOscAcrossWrites) {
  auto t = make_term(10, 2);
  // The first cut falls inside the two-byte é and the next one inside the three-byte 中, so the
  // decoder must carry its partial character from write to write.
  t->write("a\xc3");
  t->write("\xa9\xe4\xb8");
  t->write("\xad");
  t->write("\x1b]0;hel");
  // The string's two-byte terminator is cut as well: ESC ends this write and the backslash opens
  // the next, which must not be printed.
  t->write("lo\x1b");
  t->write("\\z");
  EXPECT_EQ(row_text(*t, PointTag::Active, 0), "a\xc3\xa9\xe4\xb8\xadz");
  EXPECT_EQ(t->title(), "hello");
  EXPECT_EQ(t->cursor().x, 5);  // a, é, a wide 中, z
}

TEST(TermkitEdge, InvalidUtf8BecomesReplacement) {
  auto t = make_term(10, 2);
  // The literal is split because "a" and "b" are hex digits and would otherwise be read as part of
  // the escapes before them.
  t->write(
      "\xff"
      "a\xc3"
      "b\xed\xa0\x80");
  // A lone 0xff gives one replacement and so does the lead byte cut short by "b", which itself
  // still prints. The encoded surrogate gives three, one for each byte.
  EXPECT_EQ(row_text(*t, PointTag::Active, 0),
            "\xef\xbf\xbd"
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TermkitEdge, DecsetAppliesEveryParameter) {
  auto t = make_term(10, 3);
  // The screen switch is third of four parameters, so mode 1006 after it shows that the switch
  // does not end the list.
  t->write("\x1b[?1;2004;1049;1006h");
  EXPECT_TRUE(t->mode(1));
  EXPECT_TRUE(t->mode(2004));
  EXPECT_TRUE(t->mode(1006));
  EXPECT_EQ(t->active_screen(), ActiveScreen::Alternate);
  t->write("\x1b[?1;2004;1049l");
  EXPECT_FALSE(t->mode(1));
  EXPECT_FALSE(t->mode(2004));
  EXPECT_EQ(t->active_screen(), ActiveScreen::Primary);
}

TEST(TermkitEdge, RestoredCursorBringsBackOurPen) {
  struct Case {
    const char* name;
    const char* bytes;
  };
  // Each sequence sets red, saves the cursor, changes to bold green and restores. The "x" must
  // then be red and not bold. The 7 and 8 stand in literals of their own because they are hex
  // digits.
  const Case cases[] = {
      {"DECSC/DECRC",
       "\x1b[31m\x1b"
       "7\x1b[32;1m\x1b"
       "8x"},
      {"CSI s/u", "\x1b[31m\x1b[s\x1b[32;1m\x1b[ux"},
      {"1049", "\x1b[31m\x1b[?1049h\x1b[32;1m\x1b[?1049lx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_term(10, 3);
    t->write(c.bytes);
    Style s = style_at(*t, 0, 0);
    EXPECT_EQ(s.fg.tag, ColorTag::Palette);
    EXPECT_EQ(s.fg.palette, 1);
    EXPECT_FALSE(s.flags & style_flag::bold);
  }
}

TEST(TermkitEdge, RepeatsOurOwnLastCluster) {
  auto t = make_term(12, 2);
  // CSI b repeats the last whole cluster, so the accent is repeated with its letter. The text up
  // to the first 中 fills all 12 columns, and the repeated 中 therefore lands on the next row.
  t->write("ab\x1b[3b|e\xcc\x81\x1b[2b|\xe4\xb8\xad\x1b[1b");
  EXPECT_EQ(row_text(*t, PointTag::Active, 0),
            "abbbb|e\xcc\x81"
            "e\xcc\x81"
            "e\xcc\x81|\xe4\xb8\xad");
  EXPECT_EQ(row_text(*t, PointTag::Active, 1), "\xe4\xb8\xad");
}

TEST(TermkitEdge, EndlessCombiningMarksStayBounded) {
  auto t = make_term(12, 2);
  std::string marks;
  for (int i = 0; i < 100000; ++i) marks += "\xcc\x81";
  // The letter and its 20 repeats take 21 cells and "z" takes one more. Of these 22 cells, 12 fill
  // the first row and 10 the second, which puts the cursor at column 10.
  t->write("e" + marks + "\x1b[20bz");
  // A cluster keeps its letter and the first 31 marks, and the other marks are dropped.
  std::string kept = "e";
  for (int i = 0; i < 31; ++i) kept += "\xcc\x81";
  EXPECT_EQ(row_text(*t, PointTag::Active, 0).substr(0, 2 * kept.size()), kept + kept);
  // The marks stayed one cluster: the next character follows the repeats.
  EXPECT_EQ(t->cursor().x, 10);
  EXPECT_EQ(t->cursor().y, 1);
}

TEST(TermkitEdge, StylesOtherLayersDrop) {
  struct Case {
    const char* sgr;
    uint16_t flags;
    StyleColor underline_color;
  };
  const StyleColor none{};
  // The underline kind is a number stored above underline_shift, so 4:3 gives 3 and 21 gives 2. An
  // RGB colour with colons is accepted with or without the empty colour-space field. In the last
  // case 22 clears bold and faint together.
  const Case cases[] = {
      {"2", style_flag::faint, none},
      {"8", style_flag::invisible, none},
      {"53", style_flag::overline, none},
      {"4:4", 4 << style_flag::underline_shift, none},
      {"4:5", 5 << style_flag::underline_shift, none},
      {"4:3;58:2::10:20:30", 3 << style_flag::underline_shift, {ColorTag::Rgb, 0, {10, 20, 30}}},
      {"4;58:2:10:20:30", 1 << style_flag::underline_shift, {ColorTag::Rgb, 0, {10, 20, 30}}},
      {"21;58;5;99", 2 << style_flag::underline_shift, {ColorTag::Palette, 99, {}}},
      {"4;58;2;1;2;3", 1 << style_flag::underline_shift, {ColorTag::Rgb, 0, {1, 2, 3}}},
      {"1;2;22", 0, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sgr);
    auto t = make_term(4, 1);
    t->write(std::string("\x1b[") + c.sgr + "mx");
    Style s = style_at(*t, 0, 0);
    // The whole flag word is compared, so a stray extra attribute fails the case as well.
    EXPECT_EQ(s.flags, c.flags);
    EXPECT_EQ(s.underline_color, c.underline_color);
  }
}

TEST(TermkitEdge, ExtendedColoursBothForms) {
  auto t = make_term(6, 1);
  // Foreground and background swap forms between "a" and "b", so colons and semicolons are each
  // tried for an indexed and an RGB colour within one sequence.
  t->write("\x1b[38;5;200;48:2::1:2:3ma\x1b[38:2:4:5:6;48;5;7mb\x1b[39;49;97;101mc");
  EXPECT_EQ(style_at(*t, 0, 0).fg, (StyleColor{ColorTag::Palette, 200, {}}));
  EXPECT_EQ(style_at(*t, 0, 0).bg, (StyleColor{ColorTag::Rgb, 0, {1, 2, 3}}));
  EXPECT_EQ(style_at(*t, 1, 0).fg, (StyleColor{ColorTag::Rgb, 0, {4, 5, 6}}));
  EXPECT_EQ(style_at(*t, 1, 0).bg, (StyleColor{ColorTag::Palette, 7, {}}));
  // Codes 90 to 97 and 100 to 107 are the bright half of the palette: 97 gives 7 + 8 = 15 and 101
  // gives 1 + 8 = 9.
  EXPECT_EQ(style_at(*t, 2, 0).fg, (StyleColor{ColorTag::Palette, 15, {}}));
  EXPECT_EQ(style_at(*t, 2, 0).bg, (StyleColor{ColorTag::Palette, 9, {}}));
}

TEST(TermkitEdge, ErasedCellsKeepTheBackgroundOnly) {
  auto t = make_term(4, 1);
  // The pen has a blue background and bold when the line is erased. The blue goes into the cell's
  // content, while the cell's style stays at its default.
  t->write("\x1b[44;1m\x1b[K");
  CellInfo c = t->grid_ref(Point{PointTag::Active, 2, 0})->cell();
  EXPECT_FALSE(c.has_text);
  EXPECT_EQ(c.content, CellContentTag::BgColorPalette);
  EXPECT_EQ(c.bg, (StyleColor{ColorTag::Palette, 4, {}}));
  EXPECT_EQ(style_at(*t, 2, 0), Style{});
}

TEST(TermkitEdge, HyperlinksAreDataOnly) {
  auto t = make_term(10, 1);
  // The link is opened with one kind of string terminator and closed with the other. Just the "l"
  // and "i" in columns 1 and 2 belong to it.
  t->write("a\x1b]8;id=1;https://example.test/x\x1b\\li\x1b]8;;\x07z");
  EXPECT_FALSE(t->grid_ref(Point{PointTag::Active, 0, 0})->hyperlink_uri());
  for (uint16_t x : {1, 2}) {
    auto ref = t->grid_ref(Point{PointTag::Active, x, 0});
    EXPECT_TRUE(ref->cell().has_hyperlink);
    EXPECT_EQ(ref->hyperlink_uri().value_or(""), "https://example.test/x");
  }
  EXPECT_FALSE(t->grid_ref(Point{PointTag::Active, 3, 0})->cell().has_hyperlink);
}

TEST(TermkitEdge, ClipboardWritesAreDataAndQueriesGetNoReply) {
  TerminalOptions o;
  // Replies are switched on, so the empty reply after the query below shows that clipboard reads
  // in particular go unanswered.
  o.answer_program = true;
  std::unique_ptr<Terminal> t;
  ASSERT_EQ(Terminal::create(10, 2, o, t), Result::Success);
  t->write("\x1b]52;c;aGVsbG8=\x07");
  EXPECT_EQ(t->take_clipboard().value_or("-"), "hello");
  // Taking the text empties the slot, so each write is handed out once.
  EXPECT_FALSE(t->take_clipboard());
  t->write("\x1b]52;c;?\x07");
  EXPECT_FALSE(t->take_clipboard());
  EXPECT_EQ(t->take_pty_reply(), "");
  // Not base64: not a write.
  t->write("\x1b]52;c;**\x07");
  EXPECT_FALSE(t->take_clipboard());
  // Kept only when asked for.
  o.keep_clipboard_writes = false;
  // The option is read when a terminal is made, so a new one replaces the old one here.
  ASSERT_EQ(Terminal::create(10, 2, o, t), Result::Success);
  t->write("\x1b]52;c;aGVsbG8=\x07");
  EXPECT_FALSE(t->take_clipboard());
}

TEST(TermkitEdge, RepliesOnlyWhenAnswering) {
  TerminalOptions o;
  o.version_text = "Ovrel 1.1.27";
  std::unique_ptr<Terminal> quiet, loud;
  ASSERT_EQ(Terminal::create(10, 2, o, quiet), Result::Success);
  o.answer_program = true;
  ASSERT_EQ(Terminal::create(10, 2, o, loud), Result::Success);
  // Asks for the version, the cursor position and the keyboard flags in one write. The answers
  // must come back in that order, with the cursor position counted from 1.
  for (Terminal* t : {quiet.get(), loud.get()}) t->write("\x1b[>q\x1b[6n\x1b[?u");
  EXPECT_EQ(quiet->take_pty_reply(), "");
  EXPECT_EQ(loud->take_pty_reply(), "\x1bP>|Ovrel 1.1.27\x1b\\\x1b[1;1R\x1b[?0u");
}

TEST(TermkitEdge, NotificationsProgressBellsAndResets) {
  auto t = make_term(10, 2);
  t->write("\x1b]9;done\x07\x1b]777;notify;Title;Body\x1b\\\a\a");
  auto n = t->take_notifications();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].title, "");
  EXPECT_EQ(n[0].body, "done");
  EXPECT_EQ(n[1].title, "Title");
  EXPECT_EQ(n[1].body, "Body");
  EXPECT_TRUE(t->take_notifications().empty());
  // The two bells are the ones at the end. The 0x07 that closes the first notification is a
  // terminator and is not counted.
  EXPECT_EQ(t->take_bell_count(), 2u);
  EXPECT_EQ(t->take_bell_count(), 0u);

  struct Case {
    const char* osc;
    int state, progress;
  };
  // A value above 100 is lowered to 100, a missing one is given as -1, and an unknown state such
  // as 7 is passed on as it came.
  const Case cases[] = {{"9;4;2;40", 2, 40},
                        {"9;4;1;150", 1, 100},
                        {"9;4;3", 3, -1},
                        {"9;4;7;5", 7, 5},
                        {"9;4;0", 0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.osc);
    t->write(std::string("\x1b]") + c.osc + "\x07");
    auto p = t->take_progress();
    ASSERT_TRUE(p);
    EXPECT_EQ(int(p->state), c.state);
    EXPECT_EQ(p->progress, c.progress);
    EXPECT_FALSE(t->take_progress());
  }
  EXPECT_EQ(t->reset_count(), 0u);
  // The "c" has a literal of its own because it is a hex digit and would become part of the
  // escape.
  t->write(
      "\x1b"
      "c");
  EXPECT_EQ(t->reset_count(), 1u);
}

TEST(TermkitEdge, PendingWrapAtTheLastColumn) {
  auto t = make_term(4, 3);
  t->write("abcd");
  // The fourth letter fills the row, but the cursor stays on column 3 with the wrap pending. The
  // next row is touched when another character arrives.
  EXPECT_EQ(t->cursor().x, 3);
  EXPECT_TRUE(t->cursor().pending_wrap);
  EXPECT_EQ(row_text(*t, PointTag::Active, 1), "");
  t->write("e");
  EXPECT_FALSE(t->cursor().pending_wrap);
  EXPECT_TRUE(t->grid_ref(Point{PointTag::Active, 0, 0})->row_wrapped());
  EXPECT_EQ(row_text(*t, PointTag::Active, 1), "e");
  // A carriage return cancels it; so does writing without autowrap.
  t->write("fgh\r");
  EXPECT_FALSE(t->cursor().pending_wrap);
  t->write("\x1b[?7l\x1b[3;1Hwxyz!");
  // With autowrap off the cursor stays at the last column, so "!" overwrites the "z".
  EXPECT_EQ(row_text(*t, PointTag::Active, 2), "wxy!");
  EXPECT_FALSE(t->cursor().pending_wrap);
}

TEST(TermkitEdge, WideCharacterAtTheLastColumnWraps) {
  auto t = make_term(3, 2);
  t->write("ab\xe4\xb8\xad");
  CellInfo head = t->grid_ref(Point{PointTag::Active, 2, 0})->cell();
  // One free column is too narrow for the character. That cell becomes a filler which marks the
  // early wrap, and the character takes columns 0 and 1 of the next row.
  EXPECT_EQ(head.wide, CellWide::SpacerHead);
  EXPECT_EQ(t->grid_ref(Point{PointTag::Active, 0, 1})->cell().wide, CellWide::Wide);
  EXPECT_EQ(t->grid_ref(Point{PointTag::Active, 1, 1})->cell().wide, CellWide::SpacerTail);
}

TEST(TermkitEdge, KittyFlagStackPerScreen) {
  auto t = make_term(10, 2);
  t->write("\x1b[>5u");
  EXPECT_EQ(t->kitty_flags(), 5);
  // The second number is the way to apply the flags: 2 adds them, 5 with 2 giving 7, and 3 removes
  // them, 7 without 1 giving 6.
  t->write("\x1b[=2;2u");
  EXPECT_EQ(t->kitty_flags(), 7);
  t->write("\x1b[=1;3u");
  EXPECT_EQ(t->kitty_flags(), 6);
  t->write("\x1b[?1049h");
  EXPECT_EQ(t->kitty_flags(), 0);
  // The flag pushed on the alternate screen does not reach the primary one, whose 6 is back after
  // the switch.
  t->write("\x1b[>1u\x1b[?1049l");
  EXPECT_EQ(t->kitty_flags(), 6);
  // The two changes altered the pushed entry in place, so a single pop returns to 0. Popping more
  // entries than there are also ends at 0.
  t->write("\x1b[<u");
  EXPECT_EQ(t->kitty_flags(), 0);
  t->write("\x1b[<5u");
  EXPECT_EQ(t->kitty_flags(), 0);
}

TEST(TermkitEdge, CursorStyleAndPointerShape) {
  TerminalOptions o;
  // A hollow block differs from each style set below, so the return to the default can be told
  // apart from a style left over.
  o.default_cursor_style = CursorStyle::BlockHollow;
  std::unique_ptr<Terminal> t;
  ASSERT_EQ(Terminal::create(10, 2, o, t), Result::Success);
  EXPECT_EQ(t->cursor_visual_style(), CursorStyle::BlockHollow);
  // Odd styles blink and even ones are steady, which mode 12 follows: 5 is a blinking bar and 4 a
  // steady underline.
  t->write("\x1b[5 q");
  EXPECT_EQ(t->cursor_visual_style(), CursorStyle::Bar);
  EXPECT_TRUE(t->mode(12));
  t->write("\x1b[4 q");
  EXPECT_EQ(t->cursor_visual_style(), CursorStyle::Underline);
  EXPECT_FALSE(t->mode(12));
  t->write("\x1b[0 q");
  EXPECT_EQ(t->cursor_visual_style(), CursorStyle::BlockHollow);
  EXPECT_EQ(t->mouse_shape(), MouseShape::Text);
  t->write("\x1b]22;pointer\x07");
  EXPECT_EQ(t->mouse_shape(), MouseShape::Pointer);
  // An unknown name keeps the shape set before and does not return to the default.
  t->write("\x1b]22;no-such-shape\x07");
  EXPECT_EQ(t->mouse_shape(), MouseShape::Pointer);
}

TEST(TermkitEdge, MouseReportsOnlyWithAMouseMode) {
  auto t = make_term(80, 24);
  MouseEncoder enc;
  enc.set_size(MouseSize{800, 240, 10, 10});
  MouseEvent press{MouseAction::Press, MouseButton::Left, 0, 25, 15, true};
  char buf[64];
  // Starts at a value other than zero, so the check below proves that encode itself stored the
  // length.
  std::size_t n = 99;
  enc.set_options_from(*t);
  EXPECT_EQ(enc.encode(press, buf, sizeof buf, n), Result::Success);
  EXPECT_EQ(n, 0u);
  t->write("\x1b[?1000h");
  // The encoder works from the options it was last given, so they are taken from the terminal
  // again after each mode change.
  enc.set_options_from(*t);
  ASSERT_EQ(enc.encode(press, buf, sizeof buf, n), Result::Success);
  // With cells of 10 by 10 pixels, the point 25, 15 is column 3 and row 2 counted from 1. Each
  // byte has 32 added: button 0 is a space, 3 is "#" and 2 is the quote.
  EXPECT_EQ(std::string(buf, n), "\x1b[M #\"");
  t->write("\x1b[?1000l");
  enc.set_options_from(*t);
  EXPECT_EQ(enc.encode(press, buf, sizeof buf, n), Result::Success);
  EXPECT_EQ(n, 0u);
}

TEST(TermkitEdge, PromptMarks) {
  auto t = make_term(10, 3);
  // The k=s option makes the second mark a continuation prompt. The third row has no mark of its
  // own and must not inherit one from the row above.
  t->write("\x1b]133;A\x07$ ls\r\n\x1b]133;A;k=s\x07> x\r\nout");
  EXPECT_EQ(t->grid_ref(Point{PointTag::Active, 0, 0})->row_semantic_prompt(),
            SemanticPrompt::Prompt);
  EXPECT_EQ(t->grid_ref(Point{PointTag::Active, 0, 1})->row_semantic_prompt(),
            SemanticPrompt::PromptContinuation);
  EXPECT_EQ(t->grid_ref(Point{PointTag::Active, 0, 2})->row_semantic_prompt(),
            SemanticPrompt::None);
}

TEST(TermkitEdge, StyleTableStaysBounded) {
  auto t = make_term(8, 2, 0);
  std::string s;
  // The three colour parts are the low, middle and high byte of i, so all 70000 colours differ,
  // while the terminal has just 16 cells and no history to hold them.
  for (int i = 0; i < 70000; ++i) {
    s += "\x1b[38;2;" + std::to_string(i & 255) + ";" + std::to_string((i >> 8) & 255) + ";" +
         std::to_string(i >> 16) + "mx";
  }
  t->write(s);
  // The last colour written is still exact.
  int i = 69999;
  // 70000 is a multiple of 8, so the last "x" is in the last column of the bottom row and nothing
  // has scrolled after it. Its colour is 111, 17, 1.
  auto ref = t->grid_ref(Point{PointTag::Active, 7, 1});
  EXPECT_EQ(ref->style().fg,
            (StyleColor{
                ColorTag::Rgb, 0, {uint8_t(i & 255), uint8_t((i >> 8) & 255), uint8_t(i >> 16)}}));
}

}  // namespace
}  // namespace tamba::termkit
