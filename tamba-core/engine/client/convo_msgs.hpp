// The messages of conversations, kept lists and projects.
#pragma once

#include <cstdint>
#include <string>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::client {

namespace msg {
// clang-format off
struct AgentSubscribe { std::uint32_t session = 0; bool on = false; };
struct AgentOlder { std::uint32_t session = 0; std::uint64_t before = 0; };
struct OpenConversation { std::string device_id; std::string conversation_id; std::uint32_t session = 0; };
struct SetBackgroundSync { bool on = false; };
struct ClearKept {};
struct ProjectOp { std::string device_id; proto::v1::Envelope request; std::uint64_t request_id = 0; };
// clang-format on
}  // namespace msg

}  // namespace tamba::core::client
