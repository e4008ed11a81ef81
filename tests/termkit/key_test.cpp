// Key encoding tables: legacy xterm forms and the kitty keyboard flags.
#include <gtest/gtest.h>

#include "tamba-termkit/key.hpp"

namespace tamba::termkit {
namespace {

// One keystroke and the bytes expected for it. want is a C string and ends at its first zero byte,
// so the one row whose output is a zero byte gets its expected value built separately in the
// Legacy loop.
struct Case {
  const char* name;
  Key key;
  uint8_t mods;
  const char* text;
  KeyAction action;
  const char* want;
};

// Builds a new encoder for each call, so no mode or option carries over from one row to the next.
// The result is cut by the returned length n and not by a terminator, which keeps zero bytes in
// it. An unshifted value of 0 names no layout character; the rows show the encoder then using the
// US one, as when Key::A gives 97.
std::string encode(const KeyModes& modes, const Case& c, uint32_t unshifted = 0) {
  KeyEncoder enc;
  enc.set_modes(modes);
  enc.set_macos_option_as_alt(true);
  KeyEvent e;
  e.action = c.action;
  e.key = c.key;
  e.mods = c.mods;
  e.text = c.text;
  e.unshifted_codepoint = unshifted;
  char buf[64];
  std::size_t n = 0;
  EXPECT_EQ(enc.encode(e, buf, sizeof buf, n), Result::Success);
  return std::string(buf, n);
}

constexpr auto P = KeyAction::Press;
constexpr auto R = KeyAction::Release;
constexpr auto Rep = KeyAction::Repeat;
// These have to stay constexpr: C | A is an int, and a braced Case accepts it as uint8_t only
// because it is a constant that fits.
constexpr uint8_t S = mods::shift, C = mods::ctrl, A = mods::alt;

TEST(TermkitKeys, Legacy) {
  // Control keeps the low five bits of the character: "a" is 0x61 and gives 0x01, "[" is 0x5b and
  // gives 0x1b. On arrows and function keys the modifiers become a parameter of 1 plus shift 1,
  // alt 2 and control 4, so Shift sends 2 and Control sends 5. Without modifiers the parameter is
  // left out.
  const Case cases[] = {
      {"letter", Key::A, 0, "a", P, "a"},
      {"shifted letter", Key::A, S, "A", P, "A"},
      {"control letter", Key::A, C, "", P, "\x01"},
      {"alt letter", Key::A, A, "a", P,
       "\x1b"
       "a"},
      {"control alt letter", Key::A, C | A, "", P, "\x1b\x01"},
      {"control space", Key::Space, C, " ", P, std::string("\0", 1).c_str()},
      {"control bracket", Key::BracketLeft, C, "", P, "\x1b"},
      {"up", Key::ArrowUp, 0, "", P, "\x1b[A"},
      {"shift up", Key::ArrowUp, S, "", P, "\x1b[1;2A"},
      {"control left", Key::ArrowLeft, C, "", P, "\x1b[1;5D"},
      {"home", Key::Home, 0, "", P, "\x1b[H"},
      {"F1", Key::F1, 0, "", P, "\x1bOP"},
      {"shift F1", Key::F1, S, "", P, "\x1b[1;2P"},
      {"F5", Key::F5, 0, "", P, "\x1b[15~"},
      {"control F12", Key::F12, C, "", P, "\x1b[24;5~"},
      {"delete", Key::Delete, 0, "", P, "\x1b[3~"},
      {"page up", Key::PageUp, 0, "", P, "\x1b[5~"},
      {"enter", Key::Enter, 0, "\r", P, "\r"},
      {"alt enter", Key::Enter, A, "", P, "\x1b\r"},
      {"tab", Key::Tab, 0, "\t", P, "\t"},
      {"back tab", Key::Tab, S, "", P, "\x1b[Z"},
      {"backspace", Key::Backspace, 0, "", P, "\x7f"},
      {"control backspace", Key::Backspace, C, "", P, "\x08"},
      {"escape", Key::Escape, 0, "", P, "\x1b"},
      {"repeat", Key::B, 0, "b", Rep, "b"},
      {"release", Key::A, 0, "a", R, ""},
      {"numpad", Key::Numpad1, 0, "1", P, "1"},
      {"numpad arrow", Key::NumpadUp, 0, "", P, "\x1b[A"},
      {"utf-8 text", Key::Quote, 0, "\xc3\xa9", P, "\xc3\xa9"},
      {"modifier alone", Key::ShiftLeft, S, "", P, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Control with Space sends one zero byte, which a plain C string would turn into an empty
    // expectation, so this row is picked out by name and given a string of explicit length 1.
    std::string want = std::string(c.name) == "control space" ? std::string("\0", 1) : c.want;
    EXPECT_EQ(encode(KeyModes{}, c), want);
  }
  // Control on a layout whose keys are not Latin: Russian KeyC types U+0441.
  EXPECT_EQ(encode(KeyModes{}, {"control cyrillic", Key::C, C, "", P, ""}, 0x441), "\x03");
  // U+0441 has no control form, so the US letter of the key stands in: "c" is 0x63 and gives 0x03.
  // Alt then puts its escape in front, as it does for Latin letters.
  EXPECT_EQ(encode(KeyModes{}, {"control alt cyrillic", Key::C, C | A, "", P, ""}, 0x441),
            "\x1b\x03");
  // German: the key at US "y" types "z", and Control goes with what it types.
  EXPECT_EQ(encode(KeyModes{}, {"control swapped", Key::Y, C, "", P, ""}, 'z'), "\x1a");
}

TEST(TermkitKeys, LegacyModes) {
  KeyModes app;
  app.cursor_keys_app = true;
  app.keypad_app = true;
  EXPECT_EQ(encode(app, {"up", Key::ArrowUp, 0, "", P, ""}), "\x1bOA");
  EXPECT_EQ(encode(app, {"end", Key::End, 0, "", P, ""}), "\x1bOF");
  // The application form ESC O A has no room for a parameter, so a modifier brings back the CSI
  // form even with cursor_keys_app on.
  EXPECT_EQ(encode(app, {"shift up", Key::ArrowUp, S, "", P, ""}), "\x1b[1;2A");
  // Application keypad digits count up from "p" for 0, so 1 becomes "q". The text "1" is ignored
  // here, though it is what the key sends in the default mode.
  EXPECT_EQ(encode(app, {"numpad", Key::Numpad1, 0, "1", P, ""}), "\x1bOq");
  EXPECT_EQ(encode(app, {"numpad enter", Key::NumpadEnter, 0, "\r", P, ""}), "\x1bOM");
  KeyModes no_prefix;
  no_prefix.alt_esc_prefix = false;
  // Set up by hand and not through encode(), so the macOS option setting and the event's action
  // keep their defaults. With the prefix off, Alt leaves the text as it is.
  KeyEncoder enc;
  enc.set_modes(no_prefix);
  KeyEvent e;
  e.key = Key::A;
  e.mods = A;
  e.text = "a";
  char buf[8];
  std::size_t n = 0;
  ASSERT_EQ(enc.encode(e, buf, sizeof buf, n), Result::Success);
  EXPECT_EQ(std::string(buf, n), "a");
}

TEST(TermkitKeys, Kitty) {
  struct KCase {
    // Kitty flags add up: 1 disambiguates, 2 reports repeats and releases, 4 adds alternate keys,
    // 8 sends all keys as codes and 16 adds the text. So 10 is 2 + 8, which lets a release of
    // Enter through where 3 does not.
    uint8_t flags;
    Case c;
    uint32_t unshifted;
  };
  // The full form is code:shifted:base;modifiers:event;text. With flags 28 the swapped German key
  // gives 122 for "z", 90 for "Z", 121 for the US "y", modifiers 1 + 1 = 2 and text 90. An absent
  // shifted key leaves its place empty, as in 1092::97, and a base equal to the code is dropped.
  // Modifiers are written as 1 when an event or text has to follow them.
  const KCase cases[] = {
      {1, {"text stays text", Key::A, 0, "a", P, "a"}, 0},
      {1, {"control letter", Key::A, C, "", P, "\x1b[97;5u"}, 0},
      {1, {"escape", Key::Escape, 0, "", P, "\x1b[27u"}, 0},
      {1, {"enter", Key::Enter, 0, "\r", P, "\r"}, 0},
      {1, {"shift enter", Key::Enter, S, "", P, "\x1b[13;2u"}, 0},
      {1, {"up", Key::ArrowUp, 0, "", P, "\x1b[A"}, 0},
      {1, {"control up", Key::ArrowUp, C, "", P, "\x1b[1;5A"}, 0},
      {1, {"F5", Key::F5, 0, "", P, "\x1b[15~"}, 0},
      {1, {"F1 without SS3", Key::F1, 0, "", P, "\x1b[P"}, 0},
      {1, {"F3 by number", Key::F3, S, "", P, "\x1b[13;2~"}, 0},
      {1, {"release unreported", Key::A, 0, "a", R, ""}, 0},
      {1, {"modifier unreported", Key::ShiftLeft, S, "", P, ""}, 0},
      {3, {"release", Key::A, 0, "", R, "\x1b[97;1:3u"}, 0},
      {3, {"up release", Key::ArrowUp, 0, "", R, "\x1b[1;1:3A"}, 0},
      {3, {"repeat of control", Key::A, C, "", Rep, "\x1b[97;5:2u"}, 0},
      {3, {"enter release unreported", Key::Enter, 0, "", R, ""}, 0},
      {10, {"enter release with all keys", Key::Enter, 0, "", R, "\x1b[13;1:3u"}, 0},
      {1, {"keypad digit", Key::Numpad1, 0, "1", P, "\x1b[57400u"}, 0},
      {1, {"keypad arrow", Key::NumpadUp, S, "", P, "\x1b[57419;2u"}, 0},
      {1, {"keypad enter", Key::NumpadEnter, 0, "", P, "\x1b[57414u"}, 0},
      {8, {"all keys", Key::A, 0, "a", P, "\x1b[97u"}, 0},
      {8, {"shifted", Key::A, S, "A", P, "\x1b[97;2u"}, 'a'},
      {8, {"enter as code", Key::Enter, 0, "\r", P, "\x1b[13u"}, 0},
      {8, {"modifier key", Key::ShiftLeft, S, "", P, "\x1b[57441;2u"}, 0},
      {8, {"F13", Key::F13, 0, "", P, "\x1b[57376u"}, 0},
      {24, {"with text", Key::A, 0, "a", P, "\x1b[97;1;97u"}, 0},
      {12, {"alternate key", Key::A, S, "A", P, "\x1b[97:65;2u"}, 'a'},
      {12, {"US layout has no base key", Key::A, C, "", P, "\x1b[97;5u"}, 'a'},
      // Russian: KeyA types U+0444, Shift gives U+0424; the US key is "a".
      {12, {"base key after shifted", Key::A, S, "\xd0\xa4", P, "\x1b[1092:1060:97;2u"}, 0x444},
      {5, {"base key alone", Key::A, C, "", P, "\x1b[1092::97;5u"}, 0x444},
      {5, {"no shifted key without Shift", Key::A, C, "\xd1\x84", P, "\x1b[1092::97;5u"}, 0x444},
      {1, {"no base key unasked", Key::A, C, "", P, "\x1b[1092;5u"}, 0x444},
      {5, {"layout text stays text", Key::A, 0, "\xd1\x84", P, "\xd1\x84"}, 0x444},
      // German: the key at US "y" types "z".
      {5, {"swapped letter", Key::Y, C, "", P, "\x1b[122::121;5u"}, 'z'},
      // French: Digit1 types "&", Shift gives "1", the US key is "1".
      {12, {"shifted equals base", Key::Digit1, S, "1", P, "\x1b[38:49:49;2u"}, '&'},
      {28, {"alternates with text", Key::Y, S, "Z", P, "\x1b[122:90:121;2;90u"}, 'z'},
      {5, {"function key has no base", Key::F5, C, "", P, "\x1b[15;5~"}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.c.name);
    KeyModes m;
    m.kitty_flags = k.flags;
    EXPECT_EQ(encode(m, k.c, k.unshifted), k.c.want);
  }
}

TEST(TermkitKeys, OutOfSpaceReportsTheSize) {
  KeyEncoder enc;
  KeyEvent e;
  e.key = Key::F12;
  e.mods = C;
  char buf[2];
  std::size_t n = 0;
  EXPECT_EQ(enc.encode(e, buf, sizeof buf, n), Result::OutOfSpace);
  // Control F12 is ESC [ 2 4 ; 5 ~, seven bytes. On OutOfSpace n holds the size needed and not the
  // count written, so a caller can retry with a buffer that fits.
  EXPECT_EQ(n, 7u);
}

// Pins the numeric value of the key, so a change that shifts the numbering ahead of Paste shows up
// here.
TEST(TermkitKeys, LastKey) { EXPECT_EQ(static_cast<int>(Key::Paste), 175); }

}  // namespace
}  // namespace tamba::termkit
