#include "tamba-core/net/pace/pacer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamba::core {
namespace pace {
namespace {

using namespace std::chrono_literals;

PaceDuration age(PaceInstant now, PaceInstant at) {
  return now > at ? now - at : PaceDuration::zero();
}

double seconds(PaceDuration d) { return std::chrono::duration<double>(d).count(); }

// Saturating conversion of a byte count that may be out of range or not a
// number (then 0).
std::uint64_t to_bytes(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// `at` + `secs`, or none when the instant would leave the clock's range.
std::optional<PaceInstant> add_checked(PaceInstant at, double secs) {
  const double ticks = secs * static_cast<double>(PaceDuration::period::den) /
                       static_cast<double>(PaceDuration::period::num);
  const double room = static_cast<double>(PaceInstant::max().time_since_epoch().count()) -
                      static_cast<double>(at.time_since_epoch().count());
  if (!(ticks >= 0) || ticks >= room) return std::nullopt;
  return at + PaceDuration(static_cast<PaceDuration::rep>(ticks));
}

}  // namespace

void pace_sample_window_push(RateMaxFilter& f, PaceInstant now, double rate) {
  while (!f.entries.empty() && age(now, f.entries.front().at) >= kRateWindow) f.entries.pop_front();
  while (!f.entries.empty() && f.entries.back().rate <= rate) f.entries.pop_back();
  f.entries.push_back({now, rate});
}

double pace_window_max(const RateMaxFilter& f, PaceInstant now) {
  for (const auto& e : f.entries) {
    if (age(now, e.at) < kRateWindow) return e.rate;
  }
  return 0;
}

double pacer_rate(const Pacer& p, PaceInstant now) {
  if (!p.recent.empty() && age(now, p.recent.back().at) < kRateWindow &&
      p.recent_interval != PaceDuration::zero() && !p.startup) {
    const double q = static_cast<double>(p.recent_bytes) / seconds(p.recent_interval);
    if (q > 0) return q;
  }
  return pace_window_max(p.max_rate_all, now);
}

std::uint64_t bulk_piece_size(const Pacer& p, PaceInstant now) {
  const double rate = pacer_rate(p, now);
  if (!(rate > 0)) return kPieceMin;
  return std::clamp(to_bytes(rate * 0.01), kPieceMin, kPieceMax);
}

std::uint64_t pacer_window(const Pacer& p, PaceInstant now) {
  const std::uint64_t base = 2 * bulk_piece_size(p, now);
  if (p.probe_until) return base;
  const double rate = pacer_rate(p, now);
  if (!(rate > 0) || !p.min_rtt) return kWindowNoEstimate;
  double bdp = rate * seconds(*p.min_rtt + 40ms);
  if (p.startup) {
    const double high = 2 * rate * seconds(*p.min_rtt);
    if (!std::isnan(high)) bdp = std::max(bdp, high);
  }
  const std::uint64_t floor = p.startup && p.app_limited_until ? kWindowStartupFloor : base;
  return std::min(std::max(to_bytes(bdp), floor), kWindowMax);
}

bool pacer_can_send(const Pacer& p, PaceInstant now) {
  return p.sent - p.acked < pacer_window(p, now) && now >= p.next_send;
}

bool pacer_on_send(Pacer& p, std::uint64_t sent_total, bool backlogged, PaceInstant now) {
  if (sent_total <= p.sent) return true;
  if (p.in_flight.empty()) {
    p.delivered_time = now;
    if (!p.startup && pace_window_max(p.max_rate, now) == 0) {
      p.startup = true;
      p.round_end = p.sent;
      p.full_rate = 0;
      p.flat_rounds = 0;
    }
  }
  if (!p.backlogged && p.sent - p.acked < pacer_window(p, now)) p.app_limited_until = p.sent;
  const std::uint64_t bytes = sent_total - p.sent;
  p.sent = sent_total;
  p.backlogged = backlogged;

  const double rate = pace_window_max(p.max_rate, now);
  if (rate > 0) {
    const PaceInstant idle_from = now.time_since_epoch() >= 4ms ? now - 4ms : now;
    const PaceInstant start = std::max(p.next_send, idle_from);
    const double gain = p.startup ? kStartupGain : kSteadyGain;
    auto next = add_checked(start, static_cast<double>(bytes) / (rate * gain));
    if (!next) return false;
    p.next_send = *next;
  }
  p.in_flight.push_back(
      SentRecord{now, p.delivered_time, sent_total, p.acked,
                 p.app_limited_until.has_value() || !backlogged || p.probe_until.has_value()});
  return true;
}

bool pacer_on_ack(Pacer& p, std::uint64_t acked_total, PaceDuration ack_delay, PaceInstant now) {
  if (acked_total > p.sent) return false;
  if (acked_total <= p.acked) return true;
  std::optional<SentRecord> r;
  while (!p.in_flight.empty() && p.in_flight.front().end <= acked_total) {
    r = p.in_flight.front();
    p.in_flight.pop_front();
  }
  p.acked = acked_total;
  p.delivered_time = now;
  if (p.app_limited_until && acked_total > *p.app_limited_until) p.app_limited_until.reset();
  if (!r) return true;

  // Round trip, less the time the peer held its acknowledgement.
  const PaceDuration elapsed = age(now, r->sent_at);
  const PaceDuration rtt =
      std::max<PaceDuration>(elapsed > ack_delay ? elapsed - ack_delay : 0ns, 50us);
  if (p.probe_until) {
    p.probe_min = p.probe_min ? std::min(*p.probe_min, rtt) : rtt;
    if (now >= *p.probe_until) {
      p.min_rtt = p.probe_min;
      p.min_rtt_at = now;
      p.probe_until.reset();
      p.probe_min.reset();
    }
  } else if (!p.min_rtt || rtt <= *p.min_rtt) {
    p.min_rtt = rtt;
    p.min_rtt_at = now;
  } else if (age(now, p.min_rtt_at) >= 10s) {
    if (p.backlogged) {
      p.probe_until = now + std::max<PaceDuration>(*p.min_rtt, 200ms);
      p.probe_min.reset();
    } else {
      p.min_rtt = rtt;
      p.min_rtt_at = now;
    }
  }

  // Delivery rate since the record's send.
  const PaceDuration interval = age(now, r->delivered_at);
  if (interval != PaceDuration::zero()) {
    const std::uint64_t delivered = acked_total - r->delivered;
    const double rate = static_cast<double>(delivered) / seconds(interval);
    if (r->app_limited) {
      if (rate > pace_window_max(p.max_rate_all, now))
        pace_sample_window_push(p.max_rate_all, now, rate);
    } else {
      pace_sample_window_push(p.max_rate_all, now, rate);
      pace_sample_window_push(p.max_rate, now, rate);
      while (!p.recent.empty() && age(now, p.recent.front().at) >= kRateWindow) {
        p.recent_bytes -= p.recent.front().delivered;
        p.recent_interval -= p.recent.front().interval;
        p.recent.pop_front();
      }
      p.recent.push_back({now, delivered, interval});
      p.recent_bytes += delivered;
      p.recent_interval += interval;
    }
  }

  if (p.startup && acked_total >= p.round_end) {
    p.round_end = p.sent;
    if (!r->app_limited) {
      const double m = pace_window_max(p.max_rate, now);
      if (m >= p.full_rate * 1.25) {
        p.full_rate = m;
        p.flat_rounds = 0;
      } else if (++p.flat_rounds > 2) {
        p.startup = false;
      }
    }
  }
  return true;
}

}  // namespace pace
}  // namespace tamba::core
