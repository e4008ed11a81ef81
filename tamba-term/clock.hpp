// Monotonic time for the analysis schedule, injectable so tests drive the
// 4 ms rule without waiting. The module sits below the core runtime and so
// carries its own small interface; the core adapts its clock to it.
#pragma once

#include <chrono>

namespace tamba::term {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual TimePoint now() const = 0;
};

// The machine's steady clock.
MonoClock& steady_mono_clock();

}  // namespace tamba::term
