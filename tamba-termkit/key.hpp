// The kit's key encoder: turns one key event into the bytes a terminal would
// send, honouring the program's cursor-key and keypad modes and the kitty
// keyboard protocol flags it pushed. Legacy (xterm) encoding when the kitty
// flags are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tamba-termkit/terminal.hpp"
#include "tamba-termkit/types.hpp"

namespace tamba::termkit {

// Physical keys, named by their W3C UI Events `code` ("KeyA" is A).
enum class Key : uint16_t {
  Unidentified = 0,
#define TAMBA_KEY(e, name) e,
#include "tamba-termkit/key_names.def"
#undef TAMBA_KEY
};
inline constexpr std::size_t key_count = 176;  // with Unidentified

enum class KeyAction : uint8_t { Release = 0, Press = 1, Repeat = 2 };

namespace mods {
inline constexpr uint8_t shift = 1u << 0;
inline constexpr uint8_t ctrl = 1u << 1;
inline constexpr uint8_t alt = 1u << 2;
inline constexpr uint8_t super = 1u << 3;
inline constexpr uint8_t caps_lock = 1u << 4;
inline constexpr uint8_t num_lock = 1u << 5;
}  // namespace mods

struct KeyEvent {
  KeyAction action = KeyAction::Press;
  Key key = Key::Unidentified;
  uint8_t mods = 0;                  // mods:: bits
  uint8_t consumed_mods = 0;         // mods the platform used to produce `text`
  bool composing = false;            // an input method is composing: send nothing
  uint32_t unshifted_codepoint = 0;  // 0 when unknown
  std::string_view text;             // UTF-8 the key produces; not owned
};

class KeyEncoder {
 public:
  // Takes cursor-key and keypad modes, the Alt prefix and the kitty flags.
  void set_options_from(const Terminal& term) { modes_ = term.key_modes(); }
  void set_modes(const KeyModes& modes) { modes_ = modes; }
  // Alt (Option) counts as a modifier, not as a text-producing key.
  void set_macos_option_as_alt(bool on) { option_as_alt_ = on; }

  // Writes the bytes to `out`. OutOfSpace when `capacity` is too small;
  // `written` then holds the size needed. Success with 0 bytes means there
  // is nothing to send.
  Result encode(const KeyEvent& event, char* out, std::size_t capacity, std::size_t& written) const;

 private:
  KeyModes modes_;
  bool option_as_alt_ = false;
};

}  // namespace tamba::termkit
