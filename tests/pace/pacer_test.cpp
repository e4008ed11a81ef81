// The pacer's arithmetic on a fake time line: defaults, piece sizes and
// windows, gains, startup and its exit, the round-trip probe, and
// acknowledgements that claim too much.
#include <gtest/gtest.h>

#include "tamba-core/net/pace/pacer.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::pace;
using namespace std::chrono_literals;

const PaceInstant t0 = PaceInstant{} + 1h;

// A pacer whose estimate is `rate` bytes per second from one fresh sample.
Pacer with_rate(double rate, std::optional<PaceDuration> min_rtt = std::nullopt) {
  Pacer p(0, t0);
  p.recent.push_back({t0, static_cast<std::uint64_t>(rate), 1s});
  p.recent_bytes = static_cast<std::uint64_t>(rate);
  p.recent_interval = 1s;
  pace_sample_window_push(p.max_rate_all, t0, rate);
  pace_sample_window_push(p.max_rate, t0, rate);
  p.min_rtt = min_rtt;
  return p;
}

TEST(Pacer, DefaultsWithoutEstimate) {
  Pacer p(5000, t0);
  EXPECT_EQ(p.sent, 5000u);
  EXPECT_EQ(p.acked, 5000u);
  EXPECT_EQ(pacer_rate(p, t0), 0.0);
  EXPECT_EQ(bulk_piece_size(p, t0), 1024u);
  EXPECT_EQ(pacer_window(p, t0), 131072u);
  EXPECT_TRUE(pacer_can_send(p, t0));
  EXPECT_FALSE(p.startup);
  EXPECT_FALSE(p.app_limited_until);
}

TEST(Pacer, PieceSizeAndWindowTable) {
  struct Case {
    double rate;
    std::optional<PaceDuration> min_rtt;
    bool startup, app_limited;
    std::uint64_t piece, window;
  } cases[] = {
      {50'000, std::nullopt, false, false, 1024, 131072},  // a rate but no min_rtt
      {1e6, std::nullopt, false, false, 10000, 131072},
      {1e6, 10ms, false, false, 10000, 50000},  // rate x (rtt + 40 ms)
      {1e6, 1ms, false, false, 10000, 41000},
      {1e5, 1ms, false, false, 1024, 4100},
      {1e4, 1ms, false, false, 1024, 2048},      // raised to two pieces
      {1e6, 100ms, true, false, 10000, 200000},  // startup: 2 x rate x rtt
      {1e6, 1ms, true, true, 10000, 65536},      // startup and app-limited floor
      {1e7, 10ms, false, false, 16512, 500000},  // piece capped
      {1e9, 1s, false, false, 16512, 67108864},  // window capped
  };
  for (const auto& c : cases) {
    Pacer p = with_rate(c.rate, c.min_rtt);
    p.startup = c.startup;
    if (c.app_limited) p.app_limited_until = 0;
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " startup " << c.startup);
    EXPECT_EQ(bulk_piece_size(p, t0), c.piece);
    EXPECT_EQ(pacer_window(p, t0), c.window);
  }
}

TEST(Pacer, RateSamplesAgeOutAfterTwoSeconds) {
  Pacer p = with_rate(1e6, 10ms);
  EXPECT_EQ(pacer_rate(p, t0 + 1999ms), 1e6);
  EXPECT_EQ(pacer_rate(p, t0 + 2s), 0.0);
  EXPECT_EQ(bulk_piece_size(p, t0 + 2s), 1024u);
  // In startup the all-samples maximum answers, not the recent average.
  Pacer s = with_rate(1e6);
  s.recent_bytes = 10;
  s.startup = true;
  EXPECT_EQ(pacer_rate(s, t0), 1e6);
}

TEST(Pacer, FilterKeepsDecreasingLiveMaxima) {
  RateMaxFilter f;
  pace_sample_window_push(f, t0, 5);
  pace_sample_window_push(f, t0 + 1s, 3);
  pace_sample_window_push(f, t0 + 1500ms, 4);  // drops 3
  EXPECT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(pace_window_max(f, t0 + 1999ms), 5);
  EXPECT_EQ(pace_window_max(f, t0 + 2s), 4);
  EXPECT_EQ(pace_window_max(f, t0 + 3500ms), 0);
  pace_sample_window_push(f, t0 + 2500ms, 1);  // the aged front goes
  EXPECT_EQ(f.entries.size(), 2u);
}

TEST(Pacer, AckAboveSentRefusedEqualChangesNothing) {
  Pacer p(1000, t0);
  ASSERT_TRUE(pacer_on_send(p, 3000, false, t0));
  EXPECT_FALSE(pacer_on_ack(p, 3001, 0s, t0 + 1ms));
  EXPECT_EQ(p.acked, 1000u);
  EXPECT_TRUE(pacer_on_ack(p, 1000, 0s, t0 + 1ms));
  EXPECT_EQ(p.in_flight.size(), 1u);
  EXPECT_FALSE(p.min_rtt);
  EXPECT_TRUE(pacer_on_ack(p, 3000, 0s, t0 + 1ms));
  EXPECT_EQ(p.acked, 3000u);
  EXPECT_EQ(p.min_rtt, 1ms);
  // A send that does not raise the total records nothing.
  ASSERT_TRUE(pacer_on_send(p, 3000, false, t0 + 2ms));
  EXPECT_TRUE(p.in_flight.empty());
}

TEST(Pacer, HeldAcknowledgementGivesFiftyMicroseconds) {
  Pacer p(0, t0);
  ASSERT_TRUE(pacer_on_send(p, 100, false, t0));
  ASSERT_TRUE(pacer_on_ack(p, 100, 30ms, t0 + 10ms));
  EXPECT_EQ(p.min_rtt, 50us);
}

TEST(Pacer, StartupPacesAtHighGainAndEndsAfterThreeFlatRounds) {
  Pacer p(0, t0);
  PaceInstant t = t0;
  // First send: nothing in flight, no rate: startup begins, app-limited.
  ASSERT_TRUE(pacer_on_send(p, 10000, true, t));
  EXPECT_TRUE(p.startup);
  EXPECT_EQ(p.app_limited_until, 0u);
  t += 10ms;
  ASSERT_TRUE(pacer_on_ack(p, 10000, 0s, t));
  EXPECT_FALSE(p.app_limited_until);
  EXPECT_EQ(pace_window_max(p.max_rate_all, t), 1e6);  // app-limited: all-samples filter only
  EXPECT_EQ(pace_window_max(p.max_rate, t), 0.0);
  // Backlogged rounds at the same 1 MB/s: the first raises full_rate, three
  // flat ones end startup.
  std::uint64_t total = 10000;
  for (int round = 0; round < 4; ++round) {
    EXPECT_TRUE(p.startup) << round;
    total += 10000;
    ASSERT_TRUE(pacer_on_send(p, total, true, t));
    t += 10ms;
    ASSERT_TRUE(pacer_on_ack(p, total, 0s, t));
    EXPECT_EQ(p.full_rate, 1e6);
    EXPECT_EQ(p.flat_rounds, round == 3 ? 3u : static_cast<std::uint32_t>(round));
  }
  EXPECT_FALSE(p.startup);
}

TEST(Pacer, SpacingUsesGainAndFourMillisecondsOfIdleCredit) {
  for (bool startup : {true, false}) {
    Pacer p = with_rate(1e6, 10ms);
    p.startup = startup;
    p.backlogged = true;
    p.in_flight.push_back({t0, t0, 0, 0, false});  // something in flight already
    const double gain = startup ? 2.89 : 1.25;
    const auto spacing = std::chrono::duration_cast<PaceDuration>(
        std::chrono::duration<double>(10000 / (1e6 * gain)));
    const PaceInstant t = t0 + 100ms;
    ASSERT_TRUE(pacer_on_send(p, 10000, true, t));
    EXPECT_EQ(p.next_send, t - 4ms + spacing);
    ASSERT_TRUE(pacer_on_send(p, 20000, true, t));
    EXPECT_EQ(p.next_send, t - 4ms + 2 * spacing);
    EXPECT_EQ(pacer_can_send(p, t), 2 * spacing <= 4ms);
    EXPECT_TRUE(pacer_can_send(p, p.next_send));
    EXPECT_FALSE(p.app_limited_until);  // it was backlogged
  }
}

TEST(Pacer, WindowFullBlocksUntilAcknowledged) {
  Pacer p(0, t0);
  ASSERT_TRUE(pacer_on_send(p, 131071, true, t0));
  EXPECT_TRUE(pacer_can_send(p, t0));
  ASSERT_TRUE(pacer_on_send(p, 131072, true, t0));
  EXPECT_FALSE(pacer_can_send(p, t0));
  ASSERT_TRUE(pacer_on_ack(p, 131071, 0s, t0 + 5ms));
  EXPECT_TRUE(pacer_can_send(p, t0 + 5ms));
}

TEST(Pacer, ProbeTakesSmallestSampleAfterTenSeconds) {
  for (bool backlogged : {true, false}) {
    Pacer p(0, t0);
    p.min_rtt = 10ms;
    p.min_rtt_at = t0;
    std::uint64_t total = 0;
    PaceInstant t = t0 + 10s;
    auto round_trip = [&](PaceDuration rtt) {
      total += 1000;
      ASSERT_TRUE(pacer_on_send(p, total, backlogged, t));
      t += rtt;
      ASSERT_TRUE(pacer_on_ack(p, total, 0s, t));
    };
    round_trip(20ms);  // larger, and min_rtt is 10 s old
    if (!backlogged) {
      EXPECT_FALSE(p.probe_until);
      EXPECT_EQ(p.min_rtt, 20ms);
      continue;
    }
    ASSERT_TRUE(p.probe_until);
    EXPECT_EQ(*p.probe_until, t + 200ms);
    EXPECT_EQ(pacer_window(p, t), 2 * bulk_piece_size(p, t));
    round_trip(12ms);
    round_trip(15ms);
    EXPECT_EQ(p.min_rtt, 10ms);  // still probing
    t += 200ms;
    round_trip(30ms);  // at or after the end
    EXPECT_FALSE(p.probe_until);
    EXPECT_EQ(p.min_rtt, 12ms);
  }
}

}  // namespace
