// When a computer's screens are worth showing: at most one update per 16 ms,
// and a held terminal (mid-redraw) waits for its burst to end, but never
// longer than 16 ms after its first unseen output.
#pragma once

#include <optional>

#include "tamba-term/clock.hpp"

namespace tamba::term {

inline constexpr Duration kPaceInterval = std::chrono::milliseconds(16);

struct PaceState {
  std::optional<TimePoint> last_flush;
  std::optional<TimePoint> first_pending;
  std::optional<TimePoint> requested_flush;
};

inline PaceState pace_state_new() { return {}; }

// The time of the next screen update; sets first pending to `now` when unset.
TimePoint pace_next_deadline(PaceState& state, TimePoint now, bool any_held);

}  // namespace tamba::term
