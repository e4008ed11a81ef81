/*
 * Checks the runtime's clocks, timeouts, random sources and jitter. Tests on a manual clock keep
 * one order: spawn a task on the worker threads, poll until its sleep is registered, advance the
 * clock, then join. Advancing before that poll succeeds could start the sleep after the jump,
 * leaving its deadline out of reach and the join waiting.
 */
#include <atomic>
#include <set>
#include <stdexcept>

#include "support.hpp"
#include "tamba-core/runtime/rt/jitter.hpp"

namespace tamba::core::rt::testing {
namespace {

using ClockTest = RtTest;

TEST_F(ClockTest, ManualClockDrivesASleep) {
  ManualClock clock(5'000);
  auto h = spawn(rt_.executor(), [](ManualClock* clock) -> Task<std::uint64_t> {
    co_await clock->sleep_for(5s);
    co_return clock->now_ms();
  }(&clock));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(4s);
  // Woken to look, it finds itself early and parks again.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  EXPECT_EQ(run(h.join()), 10'000u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ClockTest, ASleeperLeavingFromTheMiddleOfTheListLeavesTheOthers) {
  ManualClock clock;
  auto sleep = [](ManualClock* clock) -> Task<> { co_await clock->sleep_for(5s); };
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 5; ++i) {
    hs.push_back(spawn(rt_.executor(), sleep(&clock)));
    // Waiting for each sleeper before spawning the next makes them register in index order, so
    // hs[2] really sits in the middle.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == hs.size(); }));
  }
  hs[2].abort();
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 4; }));
  clock.advance(5s);
  // Index 2 is left out because joining an aborted task throws.
  for (int i : {0, 1, 3, 4}) run(hs[i].join());
}

Task<int> finish_after(ManualClock* clock, Clock::Duration d, bool fail) {
  co_await clock->sleep_for(d);
  if (fail) throw std::runtime_error("refused");
  co_return 7;
}

TEST_F(ClockTest, TimeoutEndsWithValueTimedOutOrFailure) {
  struct Case {
    const char* name;
    Clock::Duration work;
    bool fail;
    int expect;  // 0 value, 1 timed out, 2 failure
  };
  const Case cases[] = {
      {"done in time", 3s, false, 0},
      {"too slow", 30s, false, 1},
      {"fails in time", 3s, true, 2},
      {"fails too late", 30s, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // Passes clock and case as parameters, which live in the coroutine frame; captures would die
    // with the temporary lambda while the task still runs.
    auto h = spawn(rt_.executor(), [](ManualClock* clock, Case c) -> Task<int> {
      try {
        auto r = co_await timeout(*clock, 10s, finish_after(clock, c.work, c.fail));
        co_return r.ok() ? 0 : 1;
      } catch (const std::runtime_error&) {
        co_return 2;
      }
    }(&clock, c));
    // Both the work and the limit sleep on the manual clock.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
    // Stops at whichever deadline comes first: 3s work ends with 7s of the limit left, while 30s
    // work is cut at 10s, still 20s short.
    clock.advance(std::min<Clock::Duration>(c.work, 10s));
    EXPECT_EQ(run(h.join()), c.expect);
    EXPECT_EQ(clock.sleepers(), 0u) << "the loser must be cancelled";
  }
}

TEST_F(ClockTest, TimeoutOnTheSystemClockCancelsTheWork) {
  auto r = run([]() -> Task<Result<std::optional<int>, TimedOut>> {
    // Holding tx in this frame keeps the channel open, so only the limit can end the receive.
    auto [tx, rx] = unbounded_channel<int>();
    co_return co_await timeout(20ms, rx.recv());
  }());
  EXPECT_FALSE(r.ok());
}

TEST(Random, SeededIsReproducibleAndInRange) {
  SeededRandom a(42), b(42), c(43);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_NE(a.next_u64(), c.next_u64());
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    double u = a.unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LE(u, 1.0);
    // With 2000 draws over five values, missing one by chance is practically impossible.
    seen.insert(a.below(5));
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
  std::uint8_t buf[32] = {};
  system_random().fill(buf);
  std::set<std::uint8_t> distinct(std::begin(buf), std::end(buf));
  EXPECT_GT(distinct.size(), 8u);
}

TEST(SystemClock, WallMillisecondsAreNow) {
  auto ms = system_clock().now_ms();
  // The bound is in milliseconds since 1970, so a clock counting seconds would fail it.
  EXPECT_GT(ms, 1'600'000'000'000u);
  auto again = system_clock().now_ms();
  EXPECT_GE(again, ms);
}

TEST(Jitter, StaysInHalfToWhole) {
  using namespace std::chrono;
  // Both start outside the expected range, so the first draw replaces them.
  Clock::Duration lo = seconds(3), hi = nanoseconds(0);
  for (int i = 0; i < 5000; ++i) {
    const auto d = jittered(system_random(), seconds(2));
    EXPECT_GE(d, seconds(1));
    EXPECT_LE(d, seconds(2));
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // Drawn across the range, not stuck at one end.
  EXPECT_LT(lo, milliseconds(1100));
  EXPECT_GT(hi, milliseconds(1900));
  EXPECT_EQ(jittered(system_random(), nanoseconds(0)), nanoseconds(0));
}

}  // namespace
}  // namespace tamba::core::rt::testing
