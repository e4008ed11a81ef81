/*
 * Drives two timers kept per computer with a clock moved by hand: an upgrade schedule whose waits
 * grow with each attempt, and a reconnect gate that refuses for a while after each yes.
 */
#include "tamba-core/engine/retry/schedules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamba::core::retry {
namespace {
using namespace std::chrono_literals;

TEST(UpgradeSchedule, BacksOffTo300Seconds) {
  rt::ManualClock clock;
  UpgradeSchedule s;
  EXPECT_TRUE(convo_seen_at_least(s, "A", clock.now()));  // never armed: due
  std::vector<std::chrono::seconds> gaps;
  for (int i = 0; i < 5; ++i) {
    // Counts an attempt and arms the next wait, which the loop below measures in steps of one
    // second. The fifth wait repeats 300 s, showing the cap.
    convo_session_by_id(s, "A", clock);
    std::chrono::seconds waited{0};
    while (!convo_seen_at_least(s, "A", clock.now())) {
      clock.advance(1s);
      ++waited;
    }
    gaps.push_back(waited);
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{30s, 60s, 180s, 300s, 300s}));
  EXPECT_EQ(s.entries.at("A").attempts, 5u);
  // Another computer keeps its own count.
  convo_session_by_id(s, "B", clock);
  EXPECT_FALSE(convo_seen_at_least(s, "B", clock.now() + 29s));
  EXPECT_TRUE(convo_seen_at_least(s, "B", clock.now() + 30s));
}

TEST(ReconnectGate, OncePer20Seconds) {
  rt::ManualClock clock;
  ReconnectGate g;
  const auto t0 = clock.now();
  struct Step {
    std::chrono::seconds at;
    const char* device;
    bool allowed;
  };
  // The limit itself counts as open: A's yes at 0 s allows 20 s. B's yes at 5 s leaves A's times
  // alone.
  const std::vector<Step> steps = {
      {0s, "A", true},  {5s, "A", false},  {5s, "B", true},  {19s, "A", false},
      {20s, "A", true}, {21s, "A", false}, {41s, "A", true}, {41s, "B", true},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(convo_newer_than(g, st.device, t0 + st.at), st.allowed)
        << st.device << " at " << st.at.count();
  }
  // A refusal changes nothing: the gate still opens 20 s after the last yes.
  EXPECT_EQ(g.next_allowed.at("A"), t0 + 61s);
}

}  // namespace
}  // namespace tamba::core::retry
