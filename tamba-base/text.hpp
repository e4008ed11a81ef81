// Small UTF-8 text helpers shared by the language setting, device names and
// the log: white space trimming by the Unicode definition, validation and
// lossy repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamba {

// Unicode White_Space: tab to carriage return, space, U+0085, no-break
// space, ogham space, the U+2000 series, line and paragraph separators,
// narrow no-break space, medium mathematical space and ideographic space.
bool is_unicode_space(char32_t c) noexcept;

// Decodes one scalar value at `pos`; returns it and advances `pos`. An
// invalid sequence yields nothing and advances by one byte.
std::optional<char32_t> utf8_next(std::string_view text, std::size_t& pos) noexcept;

bool utf8_valid(std::string_view text) noexcept;

// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view text);

// Both ends, Unicode white space; a view into `text`.
std::string_view trim_space(std::string_view text) noexcept;

// ASCII A-Z lower-cased, everything else kept.
std::string ascii_lower(std::string_view text);

void utf8_append(std::string& out, char32_t c);

}  // namespace tamba
