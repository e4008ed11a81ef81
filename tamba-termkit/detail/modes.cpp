// The mode table: DEC private modes (every parameter of a DECSET/DECRST
// applies), the two ANSI modes kept, and the modes with side effects:
// alternate screens, saved cursor, origin, mouse tracking and formats.
#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

namespace {
constexpr uint16_t tracking_modes[] = {9, 1000, 1002, 1003};
constexpr uint16_t format_modes[] = {1005, 1006, 1015, 1016};

void exclusive(State& s, const uint16_t (&group)[4], uint16_t mode, bool on) {
  for (uint16_t m : group)
    if (m == mode) {
      for (uint16_t o : group) s.set_dec(o, false);
      s.set_dec(mode, on);
    }
}
}  // namespace

void apply_mode(State& s, uint16_t mode, bool ansi, bool on) {
  if (ansi) {
    if (mode == 4)
      s.insert_mode = on;
    else if (mode == 20)
      s.newline_mode = on;
    return;
  }
  switch (mode) {
    case 47:
      set_alt_screen(s, on, false, false);
      break;
    case 1047:
      set_alt_screen(s, on, !on, false);
      break;
    case 1049:
      set_alt_screen(s, on, on, true);
      break;
    case 1048:
      if (on)
        save_cursor(s);
      else
        restore_cursor(s);
      return;  // not a state of its own
    case 6:
      s.set_dec(6, on);
      move_to_origin(s, 0, 0);
      return;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      exclusive(s, tracking_modes, mode, on);
      return;
    case 1005:
    case 1006:
    case 1015:
    case 1016:
      exclusive(s, format_modes, mode, on);
      return;
    case 7:
      if (!on) s.scr().pending_wrap = false;
      break;
    default:
      break;
  }
  s.set_dec(mode, on);
}

}  // namespace tamba::termkit::detail
