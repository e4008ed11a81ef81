// Cells and rows as the terminal keeps them. Public headers see this only
// so that walking a row's cells inlines; callers use GridRef.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tamba-termkit/types.hpp"

namespace tamba::termkit::detail {

inline constexpr uint8_t cell_grapheme = 1;  // more code points in the line's extras
inline constexpr uint8_t cell_bg_only = 2;   // erased with a coloured background

struct Cell {
  char32_t cp = 0;     // 0: no text
  uint16_t style = 0;  // interned; 0 is the default style
  uint16_t link = 0;   // interned URI; 0 none
  CellWide wide = CellWide::Narrow;
  uint8_t flags = 0;
};

struct Line {
  std::vector<Cell> cells;
  // The rest of a cluster per column, for cells flagged cell_grapheme.
  std::vector<std::pair<uint16_t, std::u32string>> extra;
  bool wrapped = false;  // continues on the next row
  SemanticPrompt prompt = SemanticPrompt::None;

  explicit Line(uint16_t cols = 0) : cells(cols) {}
  const std::u32string* extra_at(uint16_t x) const;
  std::u32string& extra_slot(uint16_t x);
  void drop_extra(uint16_t x);
  void clear(uint16_t from, uint16_t to, const Cell& blank);
  bool blank() const;
};

}  // namespace tamba::termkit::detail
