// Styled rows: a terminal row as a short list of text runs, each run being
// cells that share one style and one hyperlink, with a hash so the user
// interface and the region tracker find changed rows cheaply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamba::term {

// Colours: 0 default; 0x01000000 | index for the palette; 0x02RRGGBB for RGB.
inline constexpr std::uint32_t kColorPalette = 0x01000000;
inline constexpr std::uint32_t kColorRgb = 0x02000000;

namespace run_flag {
inline constexpr std::uint8_t bold = 1u << 0;
inline constexpr std::uint8_t faint = 1u << 1;
inline constexpr std::uint8_t italic = 1u << 2;
inline constexpr std::uint8_t inverse = 1u << 3;
inline constexpr std::uint8_t strikethrough = 1u << 4;
inline constexpr std::uint8_t overline = 1u << 5;
inline constexpr std::uint8_t invisible = 1u << 6;
}  // namespace run_flag

struct Run {
  std::string text;
  std::optional<std::string> link;
  std::uint32_t fg = 0;
  std::uint32_t bg = 0;
  std::uint32_t underline_color = 0;  // 0 unless underlined
  std::uint16_t column = 0;
  std::uint16_t width = 0;  // cells covered
  std::uint8_t flags = 0;   // run_flag bits; blink is not carried
  std::uint8_t underline = 0;

  std::uint32_t end() const { return std::uint32_t{column} + width; }
  // As many characters as cells: no wide characters, so it may be cut.
  bool simple() const;
  bool operator==(const Run&) const = default;
};

using Runs = std::vector<Run>;

struct StyledRow {
  Runs runs;
  std::uint64_t hash = 0;
  std::uint16_t used = 0;  // column just after the last cell holding text
};

// Rows of the alternate screen are shared between the region tracker's
// frame, its pending list and its history, never copied.
using SharedRow = std::shared_ptr<const Runs>;

// Scalar values in a UTF-8 text (continuation bytes are not counted).
std::size_t utf8_chars(std::string_view text) noexcept;

// Removes trailing blank cells: plain trailing spaces of simple runs on the
// default background; stops at the first run that keeps text.
void term_row_trim(Runs& runs);

// What lies left of `width`; a simple run crossing it is cut, any other
// crossing run dropped.
Runs term_row_clip(const Runs& runs, std::uint16_t width);

// The lines the row takes when wrapped at `width` cells.
std::vector<Runs> term_rows_to_lines(const Runs& runs, std::uint32_t width);

// The runs' text without white space and box drawing, for comparing rows
// while ignoring spacing and borders.
std::string term_content_text(const std::vector<Runs>& rows);

// Box-drawing and block elements, skipped by the content text.
bool is_box_char(char32_t c) noexcept;

}  // namespace tamba::term
