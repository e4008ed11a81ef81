// The client actor's one message type: every command of the API and every
// report of the actor's own tasks is one of these variants, taken one at a
// time in arrival order. The tag of each variant is its index in
// `ClientMsg`, fixed below; each owner declares its messages beside it, and
// `ClientEvent` is what the actor reports back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "tamba-core/engine/client/account_msgs.hpp"
#include "tamba-core/engine/client/convo_msgs.hpp"
#include "tamba-core/engine/client/events.hpp"
#include "tamba-core/engine/client/link_msgs.hpp"
#include "tamba-core/engine/client/session_msgs.hpp"
#include "tamba-core/session/calls/owner.hpp"

namespace tamba::core::client {

namespace msg {
// The remote-call owner's commands.
using calls::remote_msg::RemoteCall;
using calls::remote_msg::RemoteCallDone;
using calls::remote_msg::RemoteFeatures;
using calls::remote_msg::RemoteStreamOpen;
using calls::remote_msg::StreamTimer;
}  // namespace msg

using ClientMsg = std::variant<
    msg::SetNearby, msg::Pair, msg::Unpair, msg::SetPeerAddrs, msg::WatchSessions,      // 0x00
    msg::OpenSession, msg::SendInput, msg::SendKey, msg::SendText, msg::ResizeSession,  // 0x05
    msg::SetControl, msg::HandBackControl, msg::SetSizeMode, msg::ScrollSession,        // 0x0a
    msg::RedrawSession, msg::CloseSession, msg::AgentSubscribe, msg::AgentOlder,        // 0x0e
    msg::OpenConversation, msg::SetBackgroundSync, msg::ClearKept, msg::AgentAction,    // 0x12
    msg::NetworkChanged, msg::SetNetwork, msg::Recheck, msg::ResendState,
    msg::WakeComputer,                                                                      // 0x16
    msg::LinkReady, msg::RelayPickDue, msg::RouteChanged, msg::LinkCheckDue,                // 0x1b
    msg::LanSweepDone, msg::LinkDown, msg::LinkHeard, msg::CancelPair, msg::SetDeviceName,  // 0x1f
    msg::SetLanguage, msg::PeerMessage, msg::ConnectFailed, msg::PairingDone,               // 0x24
    msg::SetServerUrl, msg::SetServerAccess, msg::AdoptServer, msg::ServerProblem,          // 0x28
    msg::SpawnTerminal, msg::RestoreSessions, msg::ProjectOp, msg::EndSession,              // 0x2c
    msg::SetSessionNote, msg::SpawnOptions, msg::EditLaunchCommands, msg::SetPushToken,     // 0x30
    msg::Account, msg::AccountDone, msg::SyncGranted, msg::SyncEnded, msg::ServerControl,   // 0x34
    msg::ServerInfoQuery, msg::VoiceHost, msg::RemoteCall, msg::RemoteStreamOpen,           // 0x39
    msg::RemoteFeatures, msg::StreamTimer, msg::RemoteCallDone, msg::HubIdentity,           // 0x3d
    msg::HubPeerList, msg::HubMessage, msg::HubLost, msg::InsertPaths, msg::SendImages>;    // 0x41

inline constexpr std::size_t kClientMsgVariants = 70;
static_assert(std::variant_size_v<ClientMsg> == kClientMsgVariants);

// The tag of a variant type.
template <class T>
inline constexpr std::uint8_t tag_of = [] {
  constexpr auto probe = []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = 0;
    ((std::is_same_v<T, std::variant_alternative_t<I, ClientMsg>> ? (found = I, 0) : 0), ...);
    return found;
  };
  return static_cast<std::uint8_t>(probe(std::make_index_sequence<kClientMsgVariants>{}));
}();
inline std::uint8_t msg_tag(const ClientMsg& m) noexcept {
  return static_cast<std::uint8_t>(m.index());
}

static_assert(tag_of<msg::SetNearby> == 0x00 && tag_of<msg::WatchSessions> == 0x04);
static_assert(tag_of<msg::OpenSession> == 0x05 && tag_of<msg::CloseSession> == 0x0f);
static_assert(tag_of<msg::AgentAction> == 0x15 && tag_of<msg::ResendState> == 0x19);
static_assert(tag_of<msg::LinkReady> == 0x1b && tag_of<msg::LinkDown> == 0x20);
static_assert(tag_of<msg::PeerMessage> == 0x25 && tag_of<msg::SetServerUrl> == 0x28);
static_assert(tag_of<msg::SpawnTerminal> == 0x2c && tag_of<msg::Account> == 0x34);
static_assert(tag_of<msg::ServerControl> == 0x38 && tag_of<msg::ServerInfoQuery> == 0x39);
static_assert(tag_of<msg::RemoteFeatures> == 0x3d && tag_of<msg::HubIdentity> == 0x40);
static_assert(tag_of<msg::HubLost> == 0x43 && tag_of<msg::SendImages> == 0x45);
static_assert(tag_of<msg::StreamTimer> == 0x3e && tag_of<msg::RemoteCallDone> == 0x3f);

}  // namespace tamba::core::client
