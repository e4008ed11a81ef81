// When the LAN sweep runs next: soon after a start or a network change,
// 5 s later when no computer needs one, 10 s later without a usable
// interface, and after a sweep 15, 30, 60, 120 or 300 s by how many
// results in a row found nothing new. One sweep runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core::client {

class SweepSchedule {
 public:
  using Instant = rt::Clock::TimePoint;

  explicit SweepSchedule(Instant first) : next_(first) {}

  // Whether a sweep may start now.
  bool due(Instant now) const { return !running_ && now >= next_; }
  void no_targets(Instant now) { next_ = now + std::chrono::seconds(5); }
  void no_interface(Instant now) { next_ = now + std::chrono::seconds(10); }
  void started() { running_ = true; }
  // The sorted addresses that answered; true when any of them is new.
  bool done(Instant now, std::vector<std::string> answered);
  // A sweep within 3 s; `reset` forgets what the last ones found.
  void soon(Instant now, bool reset);

  Instant next() const { return next_; }
  bool running() const { return running_; }
  std::uint32_t unchanged() const { return unchanged_; }
  const std::vector<std::string>& last() const { return last_; }

 private:
  Instant next_;
  bool running_ = false;
  std::vector<std::string> last_;
  std::uint32_t unchanged_ = 0;
};

}  // namespace tamba::core::client
