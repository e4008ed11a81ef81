// Which computer a message through the local daemon belongs to. The daemon
// speaks for every computer it knows on one connection: outgoing messages
// get the computer's device id written into them, and answers are traced
// back by stream number or call id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::client_hub {

// Created empty for every daemon connection.
struct RoutingTables {
  std::unordered_map<std::uint32_t, std::string> streams;
  std::unordered_map<std::uint64_t, std::string> calls;
};

struct RouteSend {
  proto::v1::Envelope envelope;
};
struct RouteAnswer {
  proto::v1::Envelope reply;
};
struct RouteDrop {};
using Outgoing = std::variant<RouteSend, RouteAnswer, RouteDrop>;

// A message the client means for `device_id`.
Outgoing hub_route_outgoing(RoutingTables& tables, const std::string& device_id,
                            proto::v1::Envelope envelope);

// The device a daemon message concerns, or none (then it is dropped).
std::optional<std::string> hub_route_incoming(RoutingTables& tables, const std::string& daemon_id,
                                              const proto::v1::Envelope& envelope);

}  // namespace tamba::core::client_hub
