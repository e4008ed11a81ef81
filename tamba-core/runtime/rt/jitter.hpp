// The spread of retry waits, so that many clients do not come back at the
// same moment; drawn from the injectable random source.
#pragma once

#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core::rt {

// A duration times a factor drawn uniformly from [0.5, 1.0).
Clock::Duration jittered(Random& random, Clock::Duration d);

}  // namespace tamba::core::rt
