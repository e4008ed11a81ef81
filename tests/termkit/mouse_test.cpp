// Mouse reports for each tracking mode and coordinate format, on the probe
// surface of 1000 columns by 10 rows of 10-pixel cells.
#include <gtest/gtest.h>

#include "tamba-termkit/mouse.hpp"
#include "termkit/dump.hpp"

namespace tamba::termkit {
namespace {

// Aims at the middle of a cell in the top row: column 100 becomes x = 1005, which cell formats
// report as 101 because they count from 1. Tracking mode and format come from the terminal, but
// the size is set separately, so columns past the terminal's own 80 can be tested.
std::string report(const Terminal& t, MouseAction a, MouseButton b, int col, bool any) {
  MouseEncoder enc;
  enc.set_options_from(t);
  enc.set_size(MouseSize{10000, 100, 10, 10});
  MouseEvent e{a, b, 0, float(10 * col + 5), 5.0f, any};
  char buf[64];
  std::size_t n = 0;
  EXPECT_EQ(enc.encode(e, buf, sizeof buf, n), Result::Success);
  return std::string(buf, n);
}

TEST(TermkitMouse, ProbeMatrix) {
  struct Case {
    const char* modes;
    const char* press;
    const char* release;
    const char* drag;
    const char* move;
  };
  // The oldest format adds 32 to each value: column 101 becomes 133, byte 0x85, which mode 1005
  // writes as the UTF-8 pair c2 85. It sends every release as button 3, "#", while SGR keeps the
  // button and ends in "m". Motion adds 32, so moving with no button is 32 + 3 = 35. Mode 1016
  // reports pixels.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"\x1b[?9h", "\x1b[M \x85!", "", "", ""},
      {"\x1b[?1000h", "\x1b[M \x85!", "\x1b[M#\"!", "", ""},
      {"\x1b[?1002;1006h", "\x1b[<0;101;1M", "\x1b[<0;2;1m", "\x1b[<32;3;1M", ""},
      {"\x1b[?1003;1006h", "\x1b[<0;101;1M", "\x1b[<0;2;1m", "\x1b[<32;3;1M", "\x1b[<35;4;1M"},
      {"\x1b[?1002;1016h", "\x1b[<0;1005;5M", "\x1b[<0;15;5m", "\x1b[<32;25;5M", ""},
      {"\x1b[?1000;1005h", "\x1b[M \xc2\x85!", "\x1b[M#\"!", "", ""},
      {"\x1b[?1000;1015h", "\x1b[32;101;1M", "\x1b[35;2;1M", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::color_text({}) + c.modes);
    // Modes last as long as the terminal does, so each row needs its own.
    auto t = testing::make_term(80, 24);
    t->write(c.modes);
    EXPECT_EQ(report(*t, MouseAction::Press, MouseButton::Left, 100, true), c.press);
    EXPECT_EQ(report(*t, MouseAction::Release, MouseButton::Left, 1, false), c.release);
    EXPECT_EQ(report(*t, MouseAction::Motion, MouseButton::Left, 2, true), c.drag);
    EXPECT_EQ(report(*t, MouseAction::Motion, MouseButton::None, 3, false), c.move);
  }
}

TEST(TermkitMouse, LaterModesReplaceEarlierOnes) {
  auto t = testing::make_term(80, 24);
  t->write("\x1b[?1000h\x1b[?1003h");
  EXPECT_EQ(t->mouse_modes().tracking, MouseTracking::Any);
  // Resetting 1003 turns tracking off altogether; the earlier 1000 does not come back.
  t->write("\x1b[?1003l");
  EXPECT_EQ(t->mouse_modes().tracking, MouseTracking::None);
  t->write("\x1b[?1006;1015h");
  EXPECT_EQ(t->mouse_modes().format, MouseFormat::Urxvt);
}

}  // namespace
}  // namespace tamba::termkit
