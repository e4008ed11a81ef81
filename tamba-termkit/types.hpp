// Plain values shared by the terminal kit's calls: result codes, points,
// colours, styles, cell kinds and the enumerations the terminal reports.
// The numeric values are part of the surface: callers store and compare them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamba::termkit {

// Result of every call that can fail. Getters cannot fail in this kit; they
// return plain values.
enum class Result : int {
  Success = 0,
  OutOfMemory = -1,
  InvalidValue = -2,
  OutOfSpace = -3,
  NoValue = -4,
  Io = -5,
  LimitExceeded = -6,
  Rejected = -7,
  Unsupported = -8,
};

// Coordinate systems of a point. ACTIVE: the visible grid, row 0 at its top.
// VIEWPORT: the same as ACTIVE (there is no scrolled viewport here). SCREEN:
// the scrollback followed by the active grid, row 0 the oldest kept row.
// HISTORY: the scrollback alone.
enum class PointTag : uint8_t { Active = 0, Viewport = 1, Screen = 2, History = 3 };

struct Point {
  PointTag tag = PointTag::Active;
  uint16_t x = 0;
  uint32_t y = 0;
};

struct ColorRgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const ColorRgb&) const = default;
};

enum class ColorTag : uint8_t { None = 0, Palette = 1, Rgb = 2 };

struct StyleColor {
  ColorTag tag = ColorTag::None;
  uint8_t palette = 0;  // with Palette
  ColorRgb rgb;         // with Rgb
  bool operator==(const StyleColor&) const = default;
};

// Style flag bits; the underline style sits in bits 8-10.
namespace style_flag {
inline constexpr uint16_t bold = 1u << 0;
inline constexpr uint16_t italic = 1u << 1;
inline constexpr uint16_t faint = 1u << 2;
inline constexpr uint16_t blink = 1u << 3;
inline constexpr uint16_t inverse = 1u << 4;
inline constexpr uint16_t invisible = 1u << 5;
inline constexpr uint16_t strikethrough = 1u << 6;
inline constexpr uint16_t overline = 1u << 7;
inline constexpr unsigned underline_shift = 8;
inline constexpr uint16_t underline_mask = 7u << underline_shift;
}  // namespace style_flag

// 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed.
enum class Underline : uint8_t {
  None = 0,
  Single = 1,
  Double = 2,
  Curly = 3,
  Dotted = 4,
  Dashed = 5
};

struct Style {
  StyleColor fg;
  StyleColor bg;
  StyleColor underline_color;
  uint16_t flags = 0;  // style_flag bits

  Underline underline() const {
    return static_cast<Underline>((flags & style_flag::underline_mask) >>
                                  style_flag::underline_shift);
  }
  bool operator==(const Style&) const = default;
};

// Narrow: one column. Wide: the left half of a two-column character.
// SpacerTail: its right half. SpacerHead: the blank last column left when a
// wide character wrapped to the next row.
enum class CellWide : uint8_t { Narrow = 0, Wide = 1, SpacerTail = 2, SpacerHead = 3 };

// What a cell holds: a code point, a code point with more of its grapheme
// cluster, or only a background colour (erased with a coloured background).
enum class CellContentTag : uint8_t {
  Codepoint = 0,
  CodepointGrapheme = 1,
  BgColorPalette = 2,
  BgColorRgb = 3,
};

// Shell integration marks (OSC 133) per row.
enum class SemanticPrompt : uint8_t { None = 0, Prompt = 1, PromptContinuation = 2 };

enum class CursorStyle : uint8_t { Bar = 0, Block = 1, Underline = 2, BlockHollow = 3 };

// Pointer shapes a program asks for with OSC 22, in CSS keyword order.
enum class MouseShape : uint8_t {
  Default = 0,
  ContextMenu,
  Help,
  Pointer,
  Progress,
  Wait,
  Cell,
  Crosshair,
  Text,  // 8
  VerticalText,
  Alias,
  Copy,
  Move,
  NoDrop,
  NotAllowed,
  Grab,
  Grabbing,
  AllScroll,
  ColResize,
  RowResize,
  NResize,
  EResize,
  SResize,
  WResize,
  NeResize,
  NwResize,
  SeResize,
  SwResize,
  EwResize,
  NsResize,
  NeswResize,
  NwseResize,
  ZoomIn,
  ZoomOut,  // 33
};

enum class ActiveScreen : uint8_t { Primary = 0, Alternate = 1 };

// OSC 9;4 progress states.
enum class ProgressState : uint8_t { Remove = 0, Set = 1, Error = 2, Indeterminate = 3, Pause = 4 };

// How code points become cells. Graphemes: extended grapheme clusters
// (Unicode 15) share one cell, emoji presentation selectors widen it.
// Codepoint: each code point has its own width and zero-width ones join the
// previous cell (what tmux and wcwidth-based terminals do).
enum class WidthPolicy : uint8_t { Graphemes = 0, Codepoint = 1 };

}  // namespace tamba::termkit
