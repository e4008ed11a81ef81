// Mouse reports in the tracking mode and coordinate format the program
// chose. With no mouse mode set nothing is reported.
#include "tamba-termkit/mouse.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tamba-termkit/key.hpp"

namespace tamba::termkit {

namespace {

// Wheel buttons start at 64 and the extra ones at 128, leaving the bits worth 4 to 32 free for
// modifiers and motion; 3 stands for no button.
int button_code(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return 0;
    case MouseButton::Middle:
      return 1;
    case MouseButton::Right:
      return 2;
    case MouseButton::Four:
      return 64;
    case MouseButton::Five:
      return 65;
    case MouseButton::Six:
      return 66;
    case MouseButton::Seven:
      return 67;
    case MouseButton::Eight:
      return 128;
    case MouseButton::Nine:
      return 129;
    case MouseButton::Ten:
      return 130;
    case MouseButton::Eleven:
      return 131;
    case MouseButton::None:
      return 3;
  }
  return 3;
}

// Two bytes reach 0x7FF at most, so callers must keep v within 2047. For example, 300 becomes C4
// AC.
void utf8_coord(std::string& out, int v) {
  if (v < 0x80) {
    out.push_back(char(v));
  } else {
    out.push_back(char(0xC0 | (v >> 6)));
    out.push_back(char(0x80 | (v & 0x3F)));
  }
}

}  // namespace

Result MouseEncoder::encode(const MouseEvent& e, char* out, std::size_t capacity,
                            std::size_t& written) const {
  written = 0;
  // Guards the divisions below, and comes first, so a missing cell size is an error even with
  // tracking off.
  if (size_.cell_width == 0 || size_.cell_height == 0) return Result::InvalidValue;
  const MouseTracking t = modes_.tracking;
  if (t == MouseTracking::None) return Result::Success;
  if (t == MouseTracking::X10 && e.action != MouseAction::Press) return Result::Success;
  // Normal tracking drops all motion and Button tracking keeps only drags.
  if (e.action == MouseAction::Motion) {
    if (t == MouseTracking::Normal) return Result::Success;
    if (t == MouseTracking::Button && !e.any_button_pressed) return Result::Success;
  }
  // Wheel buttons have no release.
  int btn = button_code(e.button);
  if (e.action == MouseAction::Release && btn >= 64 && btn < 128) return Result::Success;

  // A pointer in the left or top padding counts as being at the grid's edge.
  float px = std::max(0.0f, e.x - float(size_.padding_left));
  float py = std::max(0.0f, e.y - float(size_.padding_top));
  // The sizes are compared before subtracting, as an unsigned difference would wrap to a huge
  // width.
  uint32_t usable_w = size_.screen_width > size_.padding_left + size_.padding_right
                          ? size_.screen_width - size_.padding_left - size_.padding_right
                          : 0;
  uint32_t usable_h = size_.screen_height > size_.padding_top + size_.padding_bottom
                          ? size_.screen_height - size_.padding_top - size_.padding_bottom
                          : 0;
  // At least one column, so that cols - 1 below cannot wrap.
  uint32_t cols = std::max<uint32_t>(1, usable_w / size_.cell_width);
  uint32_t rows = std::max<uint32_t>(1, usable_h / size_.cell_height);
  // Cells count from 1: with padding 4 and cells 10 wide, x = 27 gives 23 / 10 = 2, hence column
  // 3. A pointer past the last cell reports the last one.
  int col = int(std::min<uint32_t>(uint32_t(px) / size_.cell_width, cols - 1)) + 1;
  int row = int(std::min<uint32_t>(uint32_t(py) / size_.cell_height, rows - 1)) + 1;

  int code = btn;
  const MouseFormat f = modes_.format;
  bool sgr = f == MouseFormat::Sgr || f == MouseFormat::SgrPixels;
  // Only the SGR forms can name the released button, through their final letter; the others send
  // 3. This must precede the additions below, which would otherwise be lost.
  if (e.action == MouseAction::Release && !sgr) code = 3;
  // A left drag with Shift is 0 + 32 + 4 = 36.
  if (e.action == MouseAction::Motion) code += 32;
  if (t != MouseTracking::X10) {
    if (e.mods & mods::shift) code += 4;
    if (e.mods & mods::alt) code += 8;
    if (e.mods & mods::ctrl) code += 16;
  }
  std::string s;
  switch (f) {
    case MouseFormat::X10:
      // 32 + 223 = 255, the largest byte. Beyond that the event is dropped as a success with
      // nothing written.
      if (col > 223 || row > 223) return Result::Success;  // cannot be said in one byte
      s = "\x1b[M";
      s.push_back(char(32 + code));
      s.push_back(char(32 + col));
      s.push_back(char(32 + row));
      break;
    case MouseFormat::Utf8:
      // 32 + 2015 = 2047, the limit of the two-byte form.
      if (col > 2015 || row > 2015) return Result::Success;
      s = "\x1b[M";
      utf8_coord(s, 32 + code);
      utf8_coord(s, 32 + col);
      utf8_coord(s, 32 + row);
      break;
    case MouseFormat::Sgr:
    case MouseFormat::SgrPixels: {
      // SGR-pixels reports the pointer's pixel position itself.
      const int x = f == MouseFormat::Sgr ? col : int(px);
      // Pixel positions count from 0 and are not held to the last cell.
      const int y = f == MouseFormat::Sgr ? row : int(py);
      s = "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) +
          (e.action == MouseAction::Release ? "m" : "M");
      break;
    }
    case MouseFormat::Urxvt:
      // The button code keeps the offset of 32 here, but the decimal coordinates do not.
      s = "\x1b[" + std::to_string(32 + code) + ";" + std::to_string(col) + ";" +
          std::to_string(row) + "M";
      break;
  }
  // Set before the capacity check, so a caller that gets OutOfSpace learns the size to retry with.
  written = s.size();
  if (s.size() > capacity) return Result::OutOfSpace;
  std::memcpy(out, s.data(), s.size());
  return Result::Success;
}

}  // namespace tamba::termkit
