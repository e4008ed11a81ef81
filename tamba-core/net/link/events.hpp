// What a link reports to its owner (the client actor). Every report carries
// the link epoch it was started with, so the owner can drop the reports of
// a link it has already replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core {
namespace link {

struct LinkId {
  std::string device_id;
  std::uint64_t epoch = 0;
};

// Any envelope the link does not handle itself.
struct PeerMessage {
  std::string device_id;
  tamba::proto::v1::Envelope envelope;
  std::uint64_t epoch = 0;
};

// A Pong answered one of the link's pings.
struct LinkHeard {
  std::string device_id;
  std::uint64_t epoch = 0;
  std::uint64_t nonce = 0;
  std::uint64_t rtt_ms = 0;
};

// The link has ended, for whatever reason.
struct LinkDown {
  std::string device_id;
  std::uint64_t epoch = 0;
};

using LinkEvent = std::variant<PeerMessage, LinkHeard, LinkDown>;

// Hands a report to the owner without waiting (the owner's channel is
// unbounded); a report to an owner that is gone is dropped.
using LinkReport = std::function<void(LinkEvent)>;

}  // namespace link
}  // namespace tamba::core
