// Keys and mouse: a key typed on the remote device becomes the bytes a local
// terminal would have sent under the program's current modes; the mouse
// probe tells how the program wants mouse events reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamba-term/screen.hpp"
#include "tamba-termkit/key.hpp"
#include "tamba-termkit/mouse.hpp"

namespace tamba::term {

inline constexpr std::size_t kKeyNameCount = 175;

struct TermKeyEvent {
  std::string name;  // W3C UI Events `code`, such as "KeyA"
  std::string text;  // UTF-8 the key produces
  std::int32_t unshifted = -1;
  std::uint8_t action = 0;     // 0 press, 1 repeat, 2 release
  std::uint8_t modifiers = 0;  // bit 0 Shift, 1 Control, 2 Alt, 3 Super
};

// Exact, case-sensitive lookup in the key table.
std::optional<termkit::Key> key_from_name(std::string_view name);

TermKeyEvent term_key_event_new(std::string_view name, std::uint8_t modifiers);
// Empty when there is nothing to send.
std::string term_encode_key(TermEmulator& t, const TermKeyEvent& key);

struct MouseProbe {
  termkit::MouseTracking tracking = termkit::MouseTracking::None;
  termkit::MouseFormat format = termkit::MouseFormat::X10;
  bool operator==(const MouseProbe&) const = default;
};

std::optional<MouseProbe> vt_mouse_probe(const termkit::Terminal& kit);
// Tracking mode in the low byte, format in the next; 0 when the probe fails.
std::uint16_t term_mouse_mode(const TermReader& r);
// 1 UTF8, 2 SGR, 0 otherwise.
std::uint8_t term_mouse_events(const TermReader& r);
// One byte per session: 0 without tracking, else ((mode << 4) | events) + 1.
std::uint8_t mouse_summary(std::uint16_t mode, std::uint8_t events);
// The summary of both, from one probe.
std::uint8_t term_mouse_reporting(const TermReader& r);

}  // namespace tamba::term
