#include "tamba-core/engine/client/sweep_schedule.hpp"

#include <algorithm>

namespace tamba::core::client {

bool SweepSchedule::done(Instant now, std::vector<std::string> answered) {
  running_ = false;
  const bool unchanged = std::all_of(answered.begin(), answered.end(), [&](const std::string& a) {
    return std::find(last_.begin(), last_.end(), a) != last_.end();
  });
  unchanged_ = unchanged ? unchanged_ + 1 : 0;
  using std::chrono::seconds;
  static constexpr seconds kNext[] = {seconds(15), seconds(30), seconds(60), seconds(120),
                                      seconds(300)};
  next_ = now + kNext[std::min<std::uint32_t>(unchanged_, 4)];
  last_ = std::move(answered);
  return !unchanged;
}

void SweepSchedule::soon(Instant now, bool reset) {
  if (reset) {
    last_.clear();
    unchanged_ = 0;
  }
  next_ = std::min(next_, now + std::chrono::seconds(3));
}

}  // namespace tamba::core::client
