// Injectable time and randomness, so timers and jitter can be driven
// deterministically in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-core/runtime/rt/wait.hpp"

namespace tamba::core::rt {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using TimePoint = Steady::time_point;
  using Duration = Steady::duration;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Wall time in milliseconds since the Unix epoch; 0 before the epoch.
  virtual std::uint64_t now_ms() const = 0;
  // Resumes once now() has reached `deadline` (at once if it has);
  // cancellable like any other wait.
  virtual Task<> sleep_until(TimePoint deadline) = 0;
  // The same, but a cancellation just ends it, without an exception: the
  // wait of a select branch that lost.
  virtual Task<> rest_until(TimePoint deadline);

  Task<> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The machine's clocks; sleeps are asio steady timers.
Clock& system_clock();

// Time that moves only when told to. Sleepers wake when advance() takes
// the clock past their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t wall_ms = 1'700'000'000'000ULL);

  TimePoint now() const override;
  std::uint64_t now_ms() const override;
  Task<> sleep_until(TimePoint deadline) override;
  Task<> rest_until(TimePoint deadline) override;

  // Moves both the monotonic and the wall time forward.
  void advance(Duration d);
  // Tasks now parked in sleep_until.
  std::size_t sleepers() const;

 private:
  struct State {
    mutable std::mutex mu;
    TimePoint now;
    std::uint64_t wall_ms;
    detail::WaitList wait;
  };
  std::shared_ptr<State> st_;
};

// For select(): ready once the clock has reached `at`.
struct Deadline {
  Clock* clock;
  Clock::TimePoint at;

  Deadline(Clock& c, Clock::TimePoint t) noexcept : clock(&c), at(t) {}
  bool ready() const { return clock->now() >= at; }
  Task<> wait_ready() const { return clock->rest_until(at); }
};

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64();
  // Uniform on the closed interval [0, 1].
  double unit();
  // Uniform in [0, n); n must not be 0.
  std::uint64_t below(std::uint64_t n);
};

// Operating-system entropy (getrandom); a failure of the source aborts the
// process, there is no weaker fallback. Thread-safe.
Random& system_random();

// A reproducible sequence from a seed, for tests. Thread-safe.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) noexcept : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mu_;
  std::uint64_t state_;
};

namespace detail {
// A per-thread generator seeded from the system, for choices that need no
// secrecy (select's start) and must not cost a system call each.
Random& thread_random();
}  // namespace detail

}  // namespace tamba::core::rt
