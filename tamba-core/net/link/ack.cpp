#include "tamba-core/net/link/ack.hpp"

#include <algorithm>
#include <limits>

namespace tamba::core {
namespace link {

using pace::LinkShared;
using pace::PaceDuration;
using pace::PaceInstant;
using pace::pacer_on_ack;

std::optional<tamba::proto::v1::LinkAck> pace_ack_decide(AckState& ack,
                                                         std::uint64_t received_total,
                                                         PaceInstant now) {
  // Uncounted frames (LinkAck among them) leave the total alone.
  if (received_total == ack.seen) return std::nullopt;
  ack.seen = received_total;
  ack.seen_at = now;
  if (received_total - ack.acked < kAckAtOnce) {
    if (!ack.deadline) ack.deadline = now + kAckDelay;
    return std::nullopt;
  }
  ack.acked = received_total;
  ack.deadline.reset();
  tamba::proto::v1::LinkAck out;
  out.received = received_total;
  out.held_us = 0;
  return out;
}

tamba::proto::v1::LinkAck pace_ack_due(AckState& ack, std::uint64_t received_total,
                                       PaceInstant now) {
  const auto held = std::chrono::duration_cast<std::chrono::microseconds>(
      now > ack.seen_at ? now - ack.seen_at : PaceDuration::zero());
  tamba::proto::v1::LinkAck out;
  out.received = received_total;
  out.held_us = static_cast<std::uint32_t>(
      std::min<std::int64_t>(held.count(), std::numeric_limits<std::uint32_t>::max()));
  ack.acked = received_total;
  ack.deadline.reset();
  return out;
}

bool link_ack_apply(LinkShared& shared, const tamba::proto::v1::LinkAck& ack, PaceInstant now) {
  bool ok;
  {
    std::lock_guard lk(shared.mu);
    ok = pacer_on_ack(shared.pacer, ack.received, std::chrono::microseconds(ack.held_us), now);
  }
  shared.notify();
  return ok;
}

}  // namespace link
}  // namespace tamba::core
