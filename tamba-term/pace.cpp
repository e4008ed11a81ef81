/*
 * Supplies the default clock and computes when the next screen update is due from the pending
 * output, the requested time and the last flush.
 */
#include "tamba-term/pace.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tamba::term {

namespace {

class SteadyMono final : public MonoClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

TimePoint plus_interval(TimePoint t) {
  // Subtracting on the right keeps the check itself from overflowing.
  if (t.time_since_epoch() > Duration::max() - kPaceInterval) {
    std::fputs("pace: time arithmetic overflowed\n", stderr);
    std::abort();
  }
  return t + kPaceInterval;
}

}  // namespace

MonoClock& steady_mono_clock() {
  static SteadyMono clock;
  return clock;
}

TimePoint pace_next_deadline(PaceState& state, TimePoint now, bool any_held) {
  if (!state.first_pending) state.first_pending = now;
  TimePoint candidate;
  if (any_held) {
    candidate = plus_interval(*state.first_pending);
  } else if (!state.requested_flush) {
    candidate = now;
  } else {
    candidate = std::min(plus_interval(*state.first_pending), *state.requested_flush);
  }
  // The spacing rule wins over the rest: output at 5 ms after a flush at 0 waits until 16.
  if (state.last_flush) candidate = std::max(candidate, plus_interval(*state.last_flush));
  return candidate;
}

}  // namespace tamba::term
