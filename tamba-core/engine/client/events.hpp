// What the client actor reports back, one variant per event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamba-core/engine/client/link_msgs.hpp"
#include "tamba-core/engine/client_account/account_result.hpp"
#include "tamba-core/engine/wake/book.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::view {
struct ViewFrame;
}

namespace tamba::core::client {

// The outcome of an agent action that never reached the computer.
inline constexpr std::int32_t kAgentOutcomeFailed = 3;

namespace event {
// clang-format off
struct ErrorText { std::string text; std::string device_id{}; };  // 0; the computer it is about, when one
struct ServerChanged { std::string url; std::string access; };                                // 1
struct ServerStatusEv { ServerStatus status; };                                               // 2
struct Peers { std::vector<PeerStatus> peers; };                                              // 3
struct SessionListEv { std::string device_id; std::vector<proto::v1::SessionInfo> sessions; };// 4
struct RestoreResult { std::string device_id; std::string error; std::string code; std::vector<std::string> started{}; };  // 5
struct PairingState {  // 6
  std::uint8_t state = 0;  // a pairing::PairState
  std::string first;
  std::string second;
};
struct ViewUpdate { std::uint32_t session = 0; std::shared_ptr<const view::ViewFrame> frame; };  // 7
struct SessionNotice { std::uint32_t session = 0; std::string title; std::string body; };     // 8
struct SessionRemoved { std::uint32_t session = 0; std::string reason; };                     // 9
// The view's control, size and input state. `live`: the computer confirmed
// the attachment (a redraw reports whether an Attach went out on the link).
struct SessionState {
  std::uint32_t session = 0;
  bool live = false;
  std::string controller_name;
  std::uint32_t controller_kind = 0;
  std::uint64_t unacked = 0;
  bool you_control = false;
  bool size_forced = false;         // the session keeps this device's size
  bool size_set_elsewhere = false;  // the computer decides the size
  bool local_active = false;
  std::uint16_t rows = 0, cols = 0;  // the session's size, as the computer last reported it
};
struct InputRejected { std::uint32_t session = 0; };
struct SpawnResult { std::string device_id; std::string error; std::string code; std::string session_id{}; };  // 11
struct SpawnOptionsEv { std::string device_id; proto::v1::SpawnOptions options; };            // 13
struct AgentActionResult { std::uint32_t session = 0; std::uint64_t request_id = 0; proto::v1::AgentActionResult result; };  // 16
struct WakeStateEv { wake::WakeState state; };                                                   // 17
struct KnownProjects { std::string device_id; std::vector<proto::v1::Project> projects; bool live = false; };  // 21
struct ProjectResult { std::string device_id; std::uint64_t request_id = 0; std::string error; std::string code; std::optional<proto::v1::Project> project = {}; };  // 22
struct ServerNotice { std::string kind; std::string text; };                                  // 23
struct AccountState { client_account::AccountStatus status; };
// A page of a conversation for the session number; `from_cache` when this device's cache served it.
struct ConversationEvents { std::uint32_t session = 0; proto::v1::AgentEvents events; bool from_cache = false; };
// The computer's kept conversations, newest first.
struct KeptConversations { std::string device_id; std::vector<proto::v1::SessionInfo> sessions; };  // 15
struct UpdateProgressEv { std::string device_id; proto::v1::UpdateProgress progress; };         // 24
// clang-format on
}  // namespace event

using ClientEvent =
    std::variant<event::ErrorText, event::ServerChanged, event::ServerStatusEv, event::Peers,
                 event::SessionListEv, event::RestoreResult, event::PairingState, event::ViewUpdate,
                 event::SessionNotice, event::SessionRemoved, event::SessionState,
                 event::InputRejected, event::SpawnResult, event::SpawnOptionsEv,
                 event::AgentActionResult, event::WakeStateEv, event::KnownProjects,
                 event::ProjectResult, event::ServerNotice, event::AccountState,
                 event::ConversationEvents, event::KeptConversations, event::UpdateProgressEv>;

}  // namespace tamba::core::client
