/*
 * Converts system clock times to whole milliseconds.
 */
#include "tamba-base/wall_clock.hpp"

namespace tamba {

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast below.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace tamba
