// Acknowledgements of a link. The receive side acknowledges counted bytes
// at once after 32 KiB, otherwise 5 ms after the first unacknowledged
// frame; the send side feeds the peer's acknowledgements to the pacer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "tamba-core/net/pace/link_shared.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core {
namespace link {

inline constexpr std::uint64_t kAckAtOnce = 0x8000;  // 32,768 bytes
inline constexpr pace::PaceDuration kAckDelay = std::chrono::milliseconds(5);

struct AckState {
  std::optional<pace::PaceInstant> deadline;  // when a delayed LinkAck is due
  std::uint64_t acked = 0;                    // received total at the last LinkAck sent
  std::uint64_t seen = 0;                     // received total at the newest counted frame
  pace::PaceInstant seen_at;                  // when `seen` last grew
};

// `received_total` is the secure channel's counted-received total.
inline AckState ack_state_new(std::uint64_t received_total, pace::PaceInstant now) {
  return AckState{std::nullopt, received_total, received_total, now};
}

// A LinkAck to send now, if any; may set the delayed deadline instead.
std::optional<tamba::proto::v1::LinkAck> pace_ack_decide(AckState& ack,
                                                         std::uint64_t received_total,
                                                         pace::PaceInstant now);

// The delayed LinkAck once its deadline has come: `held_us` from the newest
// counted arrival, saturating; clears the deadline.
tamba::proto::v1::LinkAck pace_ack_due(AckState& ack, std::uint64_t received_total,
                                       pace::PaceInstant now);

// Applies the peer's LinkAck to the pacer and wakes the sender (also when
// it fails). False when the peer acknowledged more than was sent.
bool link_ack_apply(pace::LinkShared& shared, const tamba::proto::v1::LinkAck& ack,
                    pace::PaceInstant now);

}  // namespace link
}  // namespace tamba::core
