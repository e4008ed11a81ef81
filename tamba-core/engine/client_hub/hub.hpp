// The client hub: the one task that joins the client actor to the local
// daemon. It keeps a connection open (starting the daemon when needed),
// carries the actor's messages for a computer to the daemon, and hands the
// daemon's messages back with the device id of the computer they concern.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::client_hub {

inline constexpr std::size_t kHubRequestCapacity = 4096;
inline constexpr auto kFirstRetry = std::chrono::milliseconds(200);
inline constexpr auto kMaxRetry = std::chrono::seconds(5);

// A message for the computer with this device id.
struct HubRequest {
  std::string device_id;
  proto::v1::Envelope envelope;
};

// What the hub reports to the client actor, in the order it learns it.
struct HubIdentity {
  std::string device_id;
  std::string device_name;
};
struct HubPeerList {
  proto::v1::PeerList list;
};
struct HubMessage {
  std::string device_id;
  proto::v1::Envelope envelope;
};
struct HubLost {};
using HubReport = std::variant<HubIdentity, HubPeerList, HubMessage, HubLost>;

struct HubContext {
  rt::Clock* clock = &rt::system_clock();
  rt::Random* random = nullptr;  // the choice among ready sources; none: a per-thread one
};

// The request channel's size.
inline auto hub_request_channel() { return rt::bounded_channel<HubRequest>(kHubRequestCapacity); }

// Runs until every request sender is gone or the reports are no longer
// taken. `program` absent: the daemon is never started.
rt::Task<> client_hub_run(std::optional<std::filesystem::path> program,
                          rt::Receiver<HubRequest> requests, rt::Sender<HubReport> reports,
                          HubContext ctx = {});

}  // namespace tamba::core::client_hub
