// The core runtime's clock as the headless terminal's monotonic clock, so a
// session's analysis schedule follows the injectable clock in tests.
#pragma once

#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-term/clock.hpp"

namespace tamba::core::view {

class RtMonoClock final : public term::MonoClock {
 public:
  explicit RtMonoClock(const rt::Clock& clock) : clock_(clock) {}
  term::TimePoint now() const override { return clock_.now(); }

 private:
  const rt::Clock& clock_;
};

}  // namespace tamba::core::view
