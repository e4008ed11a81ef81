/*
 * Scales a duration by one half plus a random part: a draw of 2^52 gives 0.75.
 */
#include "tamba-core/runtime/rt/jitter.hpp"

namespace tamba::core::rt {

Clock::Duration jittered(Random& random, Clock::Duration d) {
  const double factor =
      0.5 + 0.5 * static_cast<double>(random.below(1ULL << 53)) / static_cast<double>(1ULL << 53);
  return std::chrono::duration_cast<Clock::Duration>(d * factor);
}

}  // namespace tamba::core::rt
