// Styled rows read out of the terminal kit: one pass over a row's cells
// merges them into runs and computes the row hash on the way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tamba-term/rows.hpp"
#include "tamba-termkit/terminal.hpp"

namespace tamba::term {

inline constexpr std::size_t kLinkMaxBytes = 2048;

// `with_hash` false leaves the hash 0, for callers that keep only the runs.
StyledRow term_row_build(const termkit::Terminal& kit, termkit::PointTag tag, std::uint32_t row,
                         std::uint16_t cols, bool with_hash = true);

// The row's plain text left of `limit`, padded between cells, without
// trailing blanks; and whether it holds any text.
std::pair<std::string, bool> term_row_plain(const termkit::Terminal& kit, termkit::PointTag tag,
                                            std::uint32_t row, std::uint16_t limit);

// Renders text lines (which may hold SGR) into rows through a scratch
// terminal one row high and `width` columns wide.
std::vector<Runs> term_lines_to_rows(const std::vector<std::string>& lines, std::uint32_t width);

// A link target is kept only when it is valid UTF-8 of 1-2048 bytes with no
// control characters.
bool link_acceptable(std::string_view uri) noexcept;

// The kit's colour as the row encoding.
std::uint32_t color_code(const termkit::StyleColor& c) noexcept;

}  // namespace tamba::term
