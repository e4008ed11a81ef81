// Key encoding: legacy xterm sequences when no kitty flags are pushed, the
// kitty keyboard protocol otherwise.
#include "tamba-termkit/key.hpp"

#include <cstring>
#include <string>

#include "tamba-base/text.hpp"

namespace tamba::termkit {

namespace {

// The code names' table and the enumeration are one list.
constexpr std::size_t named_keys = 0
#define TAMBA_KEY(e, name) +1
#include "tamba-termkit/key_names.def"
#undef TAMBA_KEY
    ;
static_assert(named_keys + 1 == key_count);

// A function key's legacy form: CSI <num> ~ or (CSI 1 ;) <final>; SS3 when
// `ss3` and unmodified.
struct Func {
  int num = 0;          // for ~ forms; 1 for letter forms
  char final = 0;       // '~' or a letter
  bool ss3 = false;     // unmodified form is SS3 <final> (F1-F4)
  bool cursor = false;  // follows cursor-key mode
  uint32_t kitty = 0;   // kitty code for CSI u keys (0: legacy form)
};

Func func_of(Key k) {
  switch (k) {
    case Key::ArrowUp:
    case Key::NumpadUp:
      return {1, 'A', false, true};
    case Key::ArrowDown:
    case Key::NumpadDown:
      return {1, 'B', false, true};
    case Key::ArrowRight:
    case Key::NumpadRight:
      return {1, 'C', false, true};
    case Key::ArrowLeft:
    case Key::NumpadLeft:
      return {1, 'D', false, true};
    case Key::Home:
    case Key::NumpadHome:
      return {1, 'H', false, true};
    case Key::End:
    case Key::NumpadEnd:
      return {1, 'F', false, true};
    case Key::NumpadBegin:
      return {1, 'E', false, true};
    case Key::Insert:
    case Key::NumpadInsert:
      return {2, '~'};
    case Key::Delete:
    case Key::NumpadDelete:
      return {3, '~'};
    case Key::PageUp:
    case Key::NumpadPageUp:
      return {5, '~'};
    case Key::PageDown:
    case Key::NumpadPageDown:
      return {6, '~'};
    case Key::F1:
      return {1, 'P', true};
    case Key::F2:
      return {1, 'Q', true};
    case Key::F3:
      return {1, 'R', true};
    case Key::F4:
      return {1, 'S', true};
    case Key::F5:
      return {15, '~'};
    case Key::F6:
      return {17, '~'};
    case Key::F7:
      return {18, '~'};
    case Key::F8:
      return {19, '~'};
    case Key::F9:
      return {20, '~'};
    case Key::F10:
      return {21, '~'};
    case Key::F11:
      return {23, '~'};
    case Key::F12:
      return {24, '~'};
    default:
      return {};
  }
}

// Kitty codes of keys with no text and no legacy form.
uint32_t kitty_code(Key k) {
  if (k >= Key::F13 && k <= Key::F25) return 57376 + uint32_t(k) - uint32_t(Key::F13);
  if (k >= Key::Numpad0 && k <= Key::Numpad9) return 57399 + uint32_t(k) - uint32_t(Key::Numpad0);
  switch (k) {
    case Key::Escape:
      return 27;
    case Key::Enter:
      return 13;
    case Key::Tab:
      return 9;
    case Key::Backspace:
      return 127;
    case Key::CapsLock:
      return 57358;
    case Key::ScrollLock:
      return 57359;
    case Key::NumLock:
      return 57360;
    case Key::PrintScreen:
      return 57361;
    case Key::Pause:
      return 57362;
    case Key::ContextMenu:
      return 57363;
    case Key::NumpadDecimal:
      return 57409;
    case Key::NumpadDivide:
      return 57410;
    case Key::NumpadMultiply:
      return 57411;
    case Key::NumpadSubtract:
      return 57412;
    case Key::NumpadAdd:
      return 57413;
    case Key::NumpadEnter:
      return 57414;
    case Key::NumpadEqual:
      return 57415;
    case Key::NumpadSeparator:
    case Key::NumpadComma:
      return 57416;
    case Key::NumpadLeft:
      return 57417;
    case Key::NumpadRight:
      return 57418;
    case Key::NumpadUp:
      return 57419;
    case Key::NumpadDown:
      return 57420;
    case Key::NumpadPageUp:
      return 57421;
    case Key::NumpadPageDown:
      return 57422;
    case Key::NumpadHome:
      return 57423;
    case Key::NumpadEnd:
      return 57424;
    case Key::NumpadInsert:
      return 57425;
    case Key::NumpadDelete:
      return 57426;
    case Key::NumpadBegin:
      return 57427;
    case Key::MediaPlayPause:
      return 57430;
    case Key::MediaStop:
      return 57432;
    case Key::MediaTrackNext:
      return 57435;
    case Key::MediaTrackPrevious:
      return 57436;
    case Key::AudioVolumeDown:
      return 57438;
    case Key::AudioVolumeUp:
      return 57439;
    case Key::AudioVolumeMute:
      return 57440;
    case Key::ShiftLeft:
      return 57441;
    case Key::ControlLeft:
      return 57442;
    case Key::AltLeft:
      return 57443;
    case Key::MetaLeft:
      return 57444;
    case Key::ShiftRight:
      return 57447;
    case Key::ControlRight:
      return 57448;
    case Key::AltRight:
      return 57449;
    case Key::MetaRight:
      return 57450;
    default:
      return 0;
  }
}

// Keypad keys with a code of their own in the kitty protocol.
bool is_keypad_key(Key k) { return k >= Key::Numpad0 && k <= Key::NumpadPageDown && kitty_code(k); }

bool is_modifier_key(Key k) {
  return k == Key::ShiftLeft || k == Key::ShiftRight || k == Key::ControlLeft ||
         k == Key::ControlRight || k == Key::AltLeft || k == Key::AltRight || k == Key::MetaLeft ||
         k == Key::MetaRight || k == Key::CapsLock || k == Key::NumLock || k == Key::ScrollLock;
}

// The character a key types on a US layout without Shift; 0 for none.
uint32_t base_char(Key k) {
  if (k >= Key::A && k <= Key::Z) return 'a' + uint32_t(k) - uint32_t(Key::A);
  if (k >= Key::Digit0 && k <= Key::Digit9) return '0' + uint32_t(k) - uint32_t(Key::Digit0);
  switch (k) {
    case Key::Backquote:
      return '`';
    case Key::Backslash:
      return '\\';
    case Key::BracketLeft:
      return '[';
    case Key::BracketRight:
      return ']';
    case Key::Comma:
      return ',';
    case Key::Equal:
      return '=';
    case Key::Minus:
      return '-';
    case Key::Period:
      return '.';
    case Key::Quote:
      return '\'';
    case Key::Semicolon:
      return ';';
    case Key::Slash:
      return '/';
    case Key::Space:
      return ' ';
    default:
      return 0;
  }
}

// The code points of the key's text; an invalid sequence ends it.
std::u32string decode(std::string_view t) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const auto c = utf8_next(t, pos);
    if (!c) break;
    out.push_back(*c);
  }
  return out;
}

// The first code point of the key's text; 0 when there is none.
uint32_t first_char(std::string_view t) {
  std::size_t pos = 0;
  return t.empty() ? 0 : utf8_next(t, pos).value_or(0);
}

// xterm's modifier parameter: 1 + Shift 1, Alt 2, Control 4, Super 8.
int xterm_mods(uint8_t m) {
  return 1 + ((m & mods::shift) ? 1 : 0) + ((m & mods::alt) ? 2 : 0) + ((m & mods::ctrl) ? 4 : 0) +
         ((m & mods::super) ? 8 : 0);
}

int kitty_mods(uint8_t m) {
  return xterm_mods(m) + ((m & mods::caps_lock) ? 64 : 0) + ((m & mods::num_lock) ? 128 : 0);
}

// Control + character, the C0 byte a terminal sends; -1 when none.
int control_byte(uint32_t c) {
  if (c >= 'a' && c <= 'z') return int(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return int(c - 'A' + 1);
  switch (c) {
    case ' ':
    case '@':
    case '2':
      return 0;
    case '[':
    case '3':
      return 0x1B;
    case '\\':
    case '4':
      return 0x1C;
    case ']':
    case '5':
      return 0x1D;
    case '^':
    case '6':
      return 0x1E;
    case '_':
    case '7':
    case '/':
      return 0x1F;
    case '8':
    case '?':
      return 0x7F;
    default:
      return -1;
  }
}

void func_legacy(std::string& out, const Func& f, uint8_t m, bool app) {
  int xm = xterm_mods(m);
  if (f.final == '~') {
    out += "\x1b[" + std::to_string(f.num);
    if (xm > 1) out += ";" + std::to_string(xm);
    out += '~';
  } else if (xm > 1) {
    out += "\x1b[1;" + std::to_string(xm) + f.final;
  } else {
    out += (f.ss3 || (f.cursor && app)) ? "\x1bO" : "\x1b[";
    out += f.final;
  }
}

const char* keypad_app(Key k) {
  if (k >= Key::Numpad0 && k <= Key::Numpad9) {
    static const char* digits[] = {"\x1bOp", "\x1bOq", "\x1bOr", "\x1bOs", "\x1bOt",
                                   "\x1bOu", "\x1bOv", "\x1bOw", "\x1bOx", "\x1bOy"};
    return digits[uint32_t(k) - uint32_t(Key::Numpad0)];
  }
  switch (k) {
    case Key::NumpadDecimal:
      return "\x1bOn";
    case Key::NumpadDivide:
      return "\x1bOo";
    case Key::NumpadMultiply:
      return "\x1bOj";
    case Key::NumpadSubtract:
      return "\x1bOm";
    case Key::NumpadAdd:
      return "\x1bOk";
    case Key::NumpadEnter:
      return "\x1bOM";
    case Key::NumpadEqual:
      return "\x1bOX";
    case Key::NumpadComma:
    case Key::NumpadSeparator:
      return "\x1bOl";
    default:
      return nullptr;
  }
}

void legacy(std::string& out, const KeyEvent& e, const KeyModes& km, bool option_alt) {
  if (e.action == KeyAction::Release) return;
  uint8_t m = e.mods & 0x0F;
  bool alt = (m & mods::alt) && (option_alt || km.alt_esc_prefix);
  bool ctrl = m & mods::ctrl;
  Func f = func_of(e.key);
  if (f.final) return func_legacy(out, f, m, km.cursor_keys_app);
  if (km.keypad_app && !(e.mods & mods::num_lock))
    if (const char* seq = keypad_app(e.key)) {
      out += seq;
      return;
    }
  std::string_view prefix = alt ? "\x1b" : "";
  switch (e.key) {
    case Key::Enter:
    case Key::NumpadEnter:
      out += prefix;
      out += '\r';
      return;
    case Key::Tab:
      if (m & mods::shift)
        out += "\x1b[Z";
      else {
        out += prefix;
        out += '\t';
      }
      return;
    case Key::Backspace:
      out += prefix;
      out += ctrl ? '\x08' : '\x7f';
      return;
    case Key::Escape:
      out += prefix;
      out += '\x1b';
      return;
    default:
      break;
  }
  if (ctrl && !(e.consumed_mods & mods::ctrl)) {
    uint32_t c = e.unshifted_codepoint ? e.unshifted_codepoint : base_char(e.key);
    if (c == 0) c = first_char(e.text);
    int b = control_byte(c);
    // A layout whose key has no control form (Cyrillic, Greek) sends the
    // one of the key at the same place on a US layout: Ctrl+C stays ^C.
    if (b < 0) b = control_byte(base_char(e.key));
    if (b >= 0) {
      out += prefix;
      out.push_back(char(b));
      return;
    }
  }
  if (e.text.empty()) {
    // Alt with a letter and no text (the platform gave none): the letter.
    uint32_t c = base_char(e.key);
    if (alt && c) {
      out += prefix;
      utf8_append(out, (m & mods::shift) && c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return;
  }
  out += prefix;
  out += e.text;
}

void kitty(std::string& out, const KeyEvent& e, uint8_t flags) {
  const bool events = flags & 2, alternates = flags & 4, all = flags & 8, with_text = flags & 16;
  if (e.action == KeyAction::Release && !events) return;
  const bool legacy_keys = e.key == Key::Enter || e.key == Key::Tab || e.key == Key::Backspace;
  // Enter, Tab and Backspace keep their legacy bytes so a shell stays usable
  // after a program left the protocol on; their releases would break that.
  if (e.action == KeyAction::Release && legacy_keys && !all) return;
  uint8_t m = e.mods;
  uint8_t effective = m & static_cast<uint8_t>(~e.consumed_mods);
  // Keypad keys are told apart from the main keys: never plain text.
  const bool keypad = is_keypad_key(e.key);
  bool plain_text =
      !keypad && !e.text.empty() && (effective & (mods::ctrl | mods::alt | mods::super)) == 0;
  if (!all && e.action != KeyAction::Release) {
    if (plain_text) {
      out += e.text;
      return;
    }
    if ((m & 0x0F) == 0) {
      if (e.key == Key::Enter) {
        out += '\r';
        return;
      }
      if (e.key == Key::Tab) {
        out += '\t';
        return;
      }
      if (e.key == Key::Backspace) {
        out += '\x7f';
        return;
      }
    }
  }
  if (is_modifier_key(e.key) && !all) return;
  int km = kitty_mods(m);
  std::string event;
  if (events && e.action != KeyAction::Press) event = e.action == KeyAction::Repeat ? ":2" : ":3";
  Func f = keypad ? Func{} : func_of(e.key);
  // The protocol sends F3 as CSI 13 ~ (CSI R reads as a cursor report) and
  // keeps SS3 forms to legacy mode.
  if (e.key == Key::F3) f = {13, '~'};
  if (f.final) {
    if (km == 1 && event.empty()) {
      out += "\x1b[";
      if (f.final == '~') out += std::to_string(f.num);
      out += f.final;
    } else {
      out += "\x1b[" + std::to_string(f.num) + ";" + std::to_string(km) + event + f.final;
    }
    return;
  }
  uint32_t code = kitty_code(e.key);
  // The key on a US layout, for programs that bind keys by position.
  uint32_t base = 0;
  if (code == 0) {
    base = base_char(e.key);
    code = e.unshifted_codepoint ? e.unshifted_codepoint : base;
  }
  if (code == 0) code = first_char(e.text);
  if (code == 0) return;
  out += "\x1b[" + std::to_string(code);
  if (alternates) {
    uint32_t shifted = (m & mods::shift) ? first_char(e.text) : 0;
    if (shifted == code) shifted = 0;
    if (base == code) base = 0;
    if (shifted) out += ":" + std::to_string(shifted);
    if (base) out += (shifted ? ":" : "::") + std::to_string(base);
  }
  std::string text_part;
  if (with_text && all && !e.text.empty() && e.action != KeyAction::Release) {
    bool first = true;
    for (char32_t cp : decode(e.text)) {
      if (cp < 0x20 || cp == 0x7F) continue;
      text_part += (first ? "" : ":") + std::to_string(uint32_t(cp));
      first = false;
    }
  }
  if (km != 1 || !event.empty() || !text_part.empty()) out += ";" + std::to_string(km) + event;
  if (!text_part.empty()) out += ";" + text_part;
  out += 'u';
}

}  // namespace

Result KeyEncoder::encode(const KeyEvent& event, char* out, std::size_t capacity,
                          std::size_t& written) const {
  written = 0;
  if (event.composing || event.key == Key::Unidentified) return Result::Success;
  std::string bytes;
  if (modes_.kitty_flags == 0)
    legacy(bytes, event, modes_, option_as_alt_);
  else
    kitty(bytes, event, modes_.kitty_flags);
  written = bytes.size();
  if (bytes.size() > capacity) return Result::OutOfSpace;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return Result::Success;
}

}  // namespace tamba::termkit
