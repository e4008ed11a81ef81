/*
 * Learns which mouse reports the program asked for by encoding made-up events with the terminal's
 * settings and looking at what comes out. A press shows the format; a release, a drag and a bare
 * motion then narrow down the tracking, each accepted by fewer modes than the one before. The
 * public queries run a new probe on each call and give 0 when encoding fails.
 */
#include "tamba-term/asks.hpp"

namespace tamba::term {

namespace tk = tamba::termkit;

namespace {

// The probe's virtual screen: 1000 columns of 10-pixel cells, 10 rows.
tk::MouseEvent probe_event(tk::MouseAction action, tk::MouseButton button, unsigned col,
                           bool any_pressed) {
  tk::MouseEvent e;
  e.action = action;
  e.button = button;
  // Aims at the middle of a cell: column 100 gives x 1005.
  e.x = static_cast<float>(10 * col + 5);
  e.y = 5;
  e.any_button_pressed = any_pressed;
  return e;
}

// Only fits the press at column 100. In cells that is 101 counted from one, while a pixel report
// near 1005 has no ";101". In the older form 101 + 32 = 133 needs two bytes in UTF-8, making seven
// bytes instead of six.
tk::MouseFormat format_of(std::string_view out) {
  if (out.starts_with("\x1b[<"))
    return out.find(";101") != std::string_view::npos ? tk::MouseFormat::Sgr
                                                      : tk::MouseFormat::SgrPixels;
  if (out.starts_with("\x1b[M"))
    return out.size() >= 7 ? tk::MouseFormat::Utf8 : tk::MouseFormat::X10;
  return tk::MouseFormat::Urxvt;
}

}  // namespace

std::optional<MouseProbe> vt_mouse_probe(const tk::Terminal& kit) {
  tk::MouseEncoder enc;
  enc.set_options_from(kit);
  tk::MouseSize size;
  size.screen_width = 10000;
  size.screen_height = 100;
  size.cell_width = 10;
  size.cell_height = 10;
  enc.set_size(size);

  char buf[64];
  std::string_view out;
  auto emit = [&](const tk::MouseEvent& e) -> bool {
    std::size_t written = 0;
    if (enc.encode(e, buf, sizeof buf, written) != tk::Result::Success) return false;
    // This views buf, so the next emit overwrites it; each result is judged before another event
    // is encoded.
    out = std::string_view(buf, written);
    return true;
  };

  MouseProbe p;
  if (!emit(probe_event(tk::MouseAction::Press, tk::MouseButton::Left, 100, true)))
    return std::nullopt;
  if (out.empty()) return p;
  p.format = format_of(out);
  if (!emit(probe_event(tk::MouseAction::Release, tk::MouseButton::Left, 1, false)))
    return std::nullopt;
  if (out.empty()) {
    p.tracking = tk::MouseTracking::X10;
    return p;
  }
  // Each event uses a different column, so a motion never repeats the previous cell.
  if (!emit(probe_event(tk::MouseAction::Motion, tk::MouseButton::Left, 2, true)))
    return std::nullopt;
  if (out.empty()) {
    p.tracking = tk::MouseTracking::Normal;
    return p;
  }
  if (!emit(probe_event(tk::MouseAction::Motion, tk::MouseButton::None, 3, false)))
    return std::nullopt;
  p.tracking = out.empty() ? tk::MouseTracking::Button : tk::MouseTracking::Any;
  return p;
}

namespace {

// Tracking goes in the low byte and the format in the high byte; mouse_summary relies on this.
std::uint16_t mode_of(const MouseProbe& p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p.tracking) |
                                    (static_cast<unsigned>(p.format) << 8));
}

std::uint8_t events_of(const MouseProbe& p) {
  switch (p.format) {
    case tk::MouseFormat::Utf8:
      return 1;
    case tk::MouseFormat::Sgr:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

std::uint16_t term_mouse_mode(const TermReader& r) {
  const auto p = vt_mouse_probe(*r.term->kit);
  return p ? mode_of(*p) : 0;
}

std::uint8_t term_mouse_events(const TermReader& r) {
  const auto p = vt_mouse_probe(*r.term->kit);
  return p ? events_of(*p) : 0;
}

std::uint8_t term_mouse_reporting(const TermReader& r) {
  const auto p = vt_mouse_probe(*r.term->kit);
  return p ? mouse_summary(mode_of(*p), events_of(*p)) : 0;
}

// The added one keeps 0 free for no tracking: tracking 3 with events 2 gives 48 + 2 + 1 = 51.
std::uint8_t mouse_summary(std::uint16_t mode, std::uint8_t events) {
  const unsigned tracking = mode & 0xFF;
  if (tracking == 0) return 0;
  return static_cast<std::uint8_t>(((tracking << 4) | events) + 1);
}

}  // namespace tamba::term
