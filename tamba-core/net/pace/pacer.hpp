// The pacer of a link: a delivery-rate and round-trip estimator in the
// style of BBR. It learns the rate and the minimum round-trip time from the
// peer's acknowledgements, keeps the counted bytes in flight below a window
// and spaces bulk pieces in time. Every instant is passed in by the caller,
// so the whole schedule runs on an injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core {
namespace pace {

using PaceInstant = rt::Clock::TimePoint;
using PaceDuration = rt::Clock::Duration;

inline constexpr PaceDuration kRateWindow = std::chrono::seconds(2);
inline constexpr std::uint64_t kPieceMin = 1024;
inline constexpr std::uint64_t kPieceMax = 16512;
inline constexpr std::uint64_t kWindowNoEstimate = 131072;
inline constexpr std::uint64_t kWindowStartupFloor = 65536;
inline constexpr std::uint64_t kWindowMax = 67108864;
inline constexpr double kStartupGain = 2.89;
inline constexpr double kSteadyGain = 1.25;

// Sliding-window maximum over the last 2 s: a queue whose rates strictly
// decrease from front to back, so the maximum is the first live entry.
struct RateMaxFilter {
  struct Entry {
    PaceInstant at;
    double rate;
  };
  std::deque<Entry> entries;
};

void pace_sample_window_push(RateMaxFilter& filter, PaceInstant now, double rate);
// 0 without a live entry; the queue is not changed.
double pace_window_max(const RateMaxFilter& filter, PaceInstant now);

struct SentRecord {
  PaceInstant sent_at;
  PaceInstant delivered_at;     // delivered_time when it was sent
  std::uint64_t end = 0;        // sent total after this send
  std::uint64_t delivered = 0;  // acked when it was sent
  bool app_limited = false;
};

struct RateSample {
  PaceInstant at;
  std::uint64_t delivered = 0;
  PaceDuration interval{};
};

// All byte counts are counted ciphertext bytes of the secure channel. The
// fields are open so that tests can set up any state; only the functions
// below change them in the product.
struct Pacer {
  // `total` is the channel's counted-sent total at link start.
  Pacer(std::uint64_t total, PaceInstant now)
      : delivered_time(now), next_send(now), sent(total), acked(total) {}

  std::optional<std::uint64_t> app_limited_until;
  bool startup = false;
  std::uint64_t round_end = 0;
  double full_rate = 0;
  std::uint32_t flat_rounds = 0;
  std::deque<SentRecord> in_flight;
  RateMaxFilter max_rate_all;  // every sample; app-limited ones only when they raise it
  RateMaxFilter max_rate;      // samples that were not app-limited
  std::deque<RateSample> recent;
  std::uint64_t recent_bytes = 0;
  PaceDuration recent_interval{};
  PaceInstant delivered_time;
  PaceInstant next_send;
  std::optional<PaceDuration> min_rtt;
  PaceInstant min_rtt_at{};
  std::optional<PaceInstant> probe_until;
  std::optional<PaceDuration> probe_min;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool backlogged = false;
};

// The delivery-rate estimate in bytes per second.
double pacer_rate(const Pacer& p, PaceInstant now);
// The bytes of 10 ms at that rate, within 1,024 to 16,512.
std::uint64_t bulk_piece_size(const Pacer& p, PaceInstant now);
// The congestion window in bytes.
std::uint64_t pacer_window(const Pacer& p, PaceInstant now);
bool pacer_can_send(const Pacer& p, PaceInstant now);
// Counted bytes handed to the transport. False only when the next pacing
// instant would overflow, a fatal error of the sender.
[[nodiscard]] bool pacer_on_send(Pacer& p, std::uint64_t sent_total, bool backlogged,
                                 PaceInstant now);
// False when the peer acknowledges more than was sent; the link closes.
[[nodiscard]] bool pacer_on_ack(Pacer& p, std::uint64_t acked_total, PaceDuration ack_delay,
                                PaceInstant now);

}  // namespace pace
}  // namespace tamba::core
