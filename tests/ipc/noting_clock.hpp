// A manual clock that notes the length of every wait begun on it, for the
// retry schedules of the tasks that talk to the local daemon.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::testing {

class NotingClock final : public core::rt::Clock {
 public:
  TimePoint now() const override { return inner_.now(); }
  std::uint64_t now_ms() const override { return inner_.now_ms(); }
  core::rt::Task<> sleep_until(TimePoint deadline) override {
    {
      // A wait taken up again after another source woke the task counts once.
      std::lock_guard lk(mu_);
      if (deadline != last_)
        waits_.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - inner_.now()).count());
      last_ = deadline;
    }
    return inner_.sleep_until(deadline);
  }
  std::vector<long> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  void advance(Duration d) { inner_.advance(d); }
  std::size_t sleepers() const { return inner_.sleepers(); }

 private:
  core::rt::ManualClock inner_;
  mutable std::mutex mu_;
  std::vector<long> waits_;
  TimePoint last_{};
};

}  // namespace tamba::testing
