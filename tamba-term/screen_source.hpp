// The region tracker's view of a kit terminal's visible screen.
#pragma once

#include "tamba-term/region.hpp"
#include "tamba-termkit/terminal.hpp"

namespace tamba::term {

class KitScreen final : public RegionScreen {
 public:
  explicit KitScreen(const termkit::Terminal& kit) : kit_(kit) {}
  std::uint16_t rows() const override;
  std::uint16_t cols() const override;
  std::string row_text(std::uint16_t row, std::uint16_t limit) const override;
  Runs row_runs(std::uint16_t row) const override;
  bool left_border_at(std::uint16_t col, std::uint16_t row) const override;

 private:
  const termkit::Terminal& kit_;
};

}  // namespace tamba::term
