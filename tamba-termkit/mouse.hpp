// The kit's mouse encoder: reports a mouse event only as the program's mouse
// mode asks (tracking mode and coordinate format); with no mouse mode set it
// reports nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamba-termkit/terminal.hpp"
#include "tamba-termkit/types.hpp"

namespace tamba::termkit {

enum class MouseAction : uint8_t { Press = 0, Release = 1, Motion = 2 };

enum class MouseButton : uint8_t {
  None = 0,
  Left,
  Right,
  Middle,
  Four,
  Five,
  Six,
  Seven,
  Eight,
  Nine,
  Ten,
  Eleven,
};

// The surface the pointer moves over, in pixels.
struct MouseSize {
  uint32_t screen_width = 0, screen_height = 0;
  uint32_t cell_width = 1, cell_height = 1;
  uint32_t padding_top = 0, padding_bottom = 0, padding_left = 0, padding_right = 0;
};

struct MouseEvent {
  MouseAction action = MouseAction::Press;
  MouseButton button = MouseButton::None;
  uint8_t mods = 0;                 // mods:: bits of key.hpp
  float x = 0, y = 0;               // pixels from the surface's top-left corner
  bool any_button_pressed = false;  // some button is held (for motion)
};

class MouseEncoder {
 public:
  void set_options_from(const Terminal& term) { modes_ = term.mouse_modes(); }
  void set_modes(const MouseModes& modes) { modes_ = modes; }
  void set_size(const MouseSize& size) { size_ = size; }

  // Writes the report to `out`; Success with 0 bytes when the mode does not
  // report this event. OutOfSpace (with `written` the size needed) when
  // `capacity` is too small; InvalidValue for a zero cell size.
  Result encode(const MouseEvent& event, char* out, std::size_t capacity,
                std::size_t& written) const;

 private:
  MouseModes modes_;
  MouseSize size_;
};

}  // namespace tamba::termkit
