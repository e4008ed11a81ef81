// Keys and the mouse probe.
#include <gtest/gtest.h>

#include "tamba-term/asks.hpp"

namespace tamba::term {
namespace {

TEST(TermKeys, TableHasEveryKitKeyByExactName) {
  // The kit counts one key more than the names have, so adding a key on one side alone fails here
  // before any name is compared.
  EXPECT_EQ(termkit::key_count, kKeyNameCount + 1);
// Expands each entry of key_names.def into one lookup check, so a key added to that list is tested
// without editing this test. The #undef afterwards lets another include define the macro its own
// way.
#define TAMBA_KEY(e, name) EXPECT_EQ(key_from_name(name), termkit::Key::e) << name;
#include "tamba-termkit/key_names.def"
#undef TAMBA_KEY
  EXPECT_EQ(key_from_name("KeyA"), termkit::Key::A);
  // Names match exactly: "keya" and "KEYA" fail where "KeyA" is found, and the empty string is no
  // key.
  for (const char* bad : {"keya", "KEYA", "Unidentified", "", "Key A", "F26"})
    EXPECT_EQ(key_from_name(bad), std::nullopt) << bad;
}

TEST(TermKeys, DirectEncodingsWithoutKittyFlags) {
  auto t = term_new(24, 80, 0);
  struct Case {
    const char* name;
    std::uint8_t mods;
    std::string bytes;
  };
  // In `mods`, 1 is Shift, 2 is Ctrl and 4 is Alt, so 6 is Ctrl+Alt. Ctrl turns I, M and [ into
  // the control bytes 0x09, 0x0d and 0x1b, and Alt puts an ESC in front, which makes Ctrl+Alt+[
  // two ESC bytes.
  const Case cases[] = {
      {"Enter", 1, "\x1b\r"},     {"NumpadEnter", 4, "\x1b\r"},
      {"KeyI", 2, "\t"},          {"KeyI", 6, "\x1b\t"},
      {"KeyM", 2, "\r"},          {"KeyM", 6, "\x1b\r"},
      {"BracketLeft", 2, "\x1b"}, {"BracketLeft", 6, "\x1b\x1b"},
      {"Enter", 0, "\r"},         {"Enter", 1 | 16, "\x1b\r"},  // lock bits are ignored
  };
  for (const auto& c : cases)
    EXPECT_EQ(term_encode_key(*t, term_key_event_new(c.name, c.mods)), c.bytes)
        << c.name << " " << int{c.mods};
  // A name in the wrong case or an unknown one encodes to no bytes at all, not to an error.
  EXPECT_EQ(term_encode_key(*t, term_key_event_new("enter", 0)), "");
  EXPECT_EQ(term_encode_key(*t, term_key_event_new("Nope", 0)), "");
}

TEST(TermKeys, ReleasesAndKittyFlagsGoThroughTheEncoder) {
  auto t = term_new(24, 80, 0);
  TermKeyEvent release = term_key_event_new("KeyI", 2);
  release.action = 2;
  EXPECT_EQ(term_encode_key(*t, release), "");  // legacy reports no releases
  term_update(*t, "\x1b[>1u");                  // kitty: disambiguate
  // Without active flags the encoder would stay with the legacy bytes, and the two checks below
  // would say nothing about kitty.
  ASSERT_NE(t->kit->kitty_flags(), 0);
  EXPECT_EQ(term_encode_key(*t, term_key_event_new("Enter", 1)), "\x1b[13;2u");
  EXPECT_EQ(term_encode_key(*t, term_key_event_new("KeyI", 2)), "\x1b[105;5u");
}

// A program that asked for alternate keys learns where a key sits on a US
// layout: a Russian layout's KeyA types U+0444, Shift gives U+0424.
TEST(TermKeys, KittyAlternatesGiveTheBaseLayoutKey) {
  auto t = term_new(24, 80, 0);
  term_update(*t, "\x1b[>5u");  // disambiguate, report alternate keys
  TermKeyEvent ctrl = term_key_event_new("KeyA", 2);
  ctrl.unshifted = 0x444;
  // The key field reads unshifted:shifted:base. 0x444 is 1092 and "a" is 97; the middle part is
  // empty because no Shift is held. With Shift the text U+0424 fills it as 1060.
  EXPECT_EQ(term_encode_key(*t, ctrl), "\x1b[1092::97;5u");
  TermKeyEvent shifted = term_key_event_new("KeyA", 3);
  shifted.text = "\xd0\xa4";
  shifted.unshifted = 0x444;
  EXPECT_EQ(term_encode_key(*t, shifted), "\x1b[1092:1060:97;6u");
  // When the layout's own key is already the US one, the alternate part is left out.
  ctrl.unshifted = 'a';
  EXPECT_EQ(term_encode_key(*t, ctrl), "\x1b[97;5u");
}

TEST(TermKeys, TextAndModes) {
  auto t = term_new(24, 80, 0);
  TermKeyEvent a = term_key_event_new("KeyA", 0);
  a.text = "a";
  a.unshifted = 'a';
  EXPECT_EQ(term_encode_key(*t, a), "a");
  // A private-use function-key character is dropped; the key still counts.
  TermKeyEvent up = term_key_event_new("ArrowUp", 0);
  up.text = "\xef\x9c\x80";  // U+F700
  EXPECT_EQ(term_encode_key(*t, up), "\x1b[A");
  // Application cursor mode changes the prefix from ESC [ to ESC O for the same event.
  term_update(*t, "\x1b[?1h");
  EXPECT_EQ(term_encode_key(*t, up), "\x1bOA");
  TermKeyEvent shifted = term_key_event_new("KeyA", 1);
  shifted.text = "A";
  shifted.unshifted = 'a';
  // Shift went into making the "A", so it is not reported a second time.
  EXPECT_EQ(term_encode_key(*t, shifted), "A");
}

TEST(TermMouse, ProbeMatrix) {
  struct Case {
    std::string modes;
    termkit::MouseTracking tracking;
    termkit::MouseFormat format;
    std::uint8_t summary;
  };
  using T = termkit::MouseTracking;
  using F = termkit::MouseFormat;
  // The summary is 0 without tracking, else 1 plus the tracking number shifted left by 4, with the
  // format in the low bits. Button tracking with Sgr is (3 << 4 | 2) + 1 = 51. Utf8 sets 1 and Sgr
  // 2; the other formats leave those bits at 0, so SgrPixels looks like X10 there.
  const Case cases[] = {
      {"", T::None, F::X10, 0},
      {"\x1b[?9h", T::X10, F::X10, (1 << 4) + 1},
      {"\x1b[?1000h", T::Normal, F::X10, (2 << 4) + 1},
      {"\x1b[?1002h\x1b[?1006h", T::Button, F::Sgr, (3 << 4 | 2) + 1},
      {"\x1b[?1003h\x1b[?1006h", T::Any, F::Sgr, (4 << 4 | 2) + 1},
      {"\x1b[?1002h\x1b[?1016h", T::Button, F::SgrPixels, (3 << 4) + 1},
      {"\x1b[?1000h\x1b[?1005h", T::Normal, F::Utf8, (2 << 4 | 1) + 1},
      {"\x1b[?1000h\x1b[?1015h", T::Normal, F::Urxvt, (2 << 4) + 1},
  };
  for (const auto& c : cases) {
    // A new terminal for each case, since modes set by an earlier case would stay on.
    auto t = term_new(24, 80, 0);
    term_update(*t, c.modes);
    const auto p = vt_mouse_probe(*t->kit);
    ASSERT_TRUE(p) << c.modes.substr(1);
    EXPECT_EQ(p->tracking, c.tracking) << c.modes.substr(1);
    EXPECT_EQ(p->format, c.format) << c.modes.substr(1);
    const TermReader r = term_screen_reader(*t);
    // The summary built from its two parts must equal the one term_mouse_reporting gives directly.
    EXPECT_EQ(mouse_summary(term_mouse_mode(r), term_mouse_events(r)), c.summary)
        << c.modes.substr(1);
    EXPECT_EQ(term_mouse_reporting(r), c.summary) << c.modes.substr(1);
  }
}

}  // namespace
}  // namespace tamba::term
