// The client actor's one message type: every command of the API and every
// report of the actor's own tasks is one of these variants, taken one at a
// time in arrival order. The tag of each variant is its index in
// `ClientMsg`, fixed below; `ClientEvent` is what the actor reports back.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamba-core/calls/owner.hpp"
#include "tamba-core/client_account/account_result.hpp"
#include "tamba-core/connect/connect.hpp"
#include "tamba-core/rt/channel.hpp"
#include "tamba-core/secure/handshake.hpp"
#include "tamba-core/server/control_frames.hpp"
#include "tamba-core/store/store.hpp"
#include "tamba-core/wake/book.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::p2p {
class Connection;
}
namespace tamba::view {
struct ViewFrame;
}

namespace tamba::core::client {

using proto::v1::Envelope;

// ---- records carried by the messages --------------------------------------

struct NearbyComputer {
  std::string device_id;
  std::string name;
  std::vector<std::string> addrs;  // "host:port" texts
  bool flag{};                     // as the user interface gave it
};

// QR text, code (with the flag and an optional address) or a nearby offer.
struct PairRequest {
  enum class Kind : std::uint8_t { qr, code, nearby };
  Kind kind = Kind::qr;
  std::string text;  // QR text or typed code
  bool flag = false;
  std::string addr;  // code: address to dial; empty = through the service
  NearbyComputer nearby;
};

struct KeyEvent {
  std::string key;  // "Enter", "a", "ArrowUp", ...
  std::uint32_t mods = 0;
  std::string text{};                        // UTF-8 the key produces
  std::optional<std::uint32_t> codepoint{};  // unshifted; a scalar value other than 0
  std::uint8_t action{};                     // 0 press, 1 repeat, 2 release
};

// A relay the link goes through, and whether the service may move it.
struct RelayRecord {
  std::string relay;
  bool pick = false;
};

// A link that a connect, pairing or upgrade task made.
struct NewLink {
  HandshakePayload hello;                   // what the computer announced
  std::optional<HandshakeOutcome> outcome;  // the secure channel (none for a scripted link)
  std::string address;
  std::string route;  // "lan", "direct" or "relay"
  std::shared_ptr<p2p::Connection> quic;
  std::optional<RelayRecord> relay;
  bool relay_pick = false;  // the result of a relay pick
};

struct PeerStatus {
  std::string device_id;
  std::string name;
  std::string fingerprint;
  std::string path;
  std::string address;
  std::string third;
  std::vector<std::string> features;
  std::string presence;
  std::string platform;
  std::string edition;
  std::vector<std::string> manual_addrs;
  std::string app_version;
  std::uint32_t watch_value = 0;
  std::uint8_t watch_byte = 2;
  std::int64_t paired_at_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::uint32_t kind = 0;
  std::uint32_t rtt_ms = 0;
  std::uint8_t status = 0;  // 0 idle 1 connecting 2 online 3 paused 4 unreachable 6/7 update
  bool operator==(const PeerStatus&) const = default;
};

struct ServerStatus {
  std::string problem_code;
  std::string problem_message;
  bool connected = false;
  bool operator==(const ServerStatus&) const = default;
};

struct ServerAddress {
  std::string url;
};

struct ServerInfo {
  std::string server_url;  // empty: no rendezvous client
  std::string device_name;
  std::string app_version;
};

struct LinkSnapshot {
  std::string device_id;
  std::string name;
  std::string path;
  bool linked = false;
  // The computer's voice: offered ("voice"), switched off by its user
  // ("voice_off"), or not said.
  std::optional<bool> voice;
  std::uint32_t rtt_ms = 0;  // the link's measured round trip; 0 unknown
};

// ---- the variants ----------------------------------------------------------

namespace msg {
// clang-format off
struct SetNearby { std::vector<NearbyComputer> list; };
struct Pair { PairRequest request; };
struct Unpair { std::string device_id; };
struct SetPeerAddrs { std::string device_id; std::vector<std::string> addrs; };
struct WatchSessions { std::uint32_t mode = 0; };
struct OpenSession { std::string device_id; std::string session_id; std::uint32_t size_mode = 2; std::uint32_t session = 0; std::uint16_t cols = 80; std::uint16_t rows = 24; bool want_control = false; bool agent_only = false; };
struct SendInput { std::string bytes; std::uint32_t session = 0; };
struct SendKey { KeyEvent key; std::uint32_t session = 0; std::uint32_t repeat = 0; };
struct SendText { std::string text; std::uint32_t session = 0; bool submit = false; };
struct ResizeSession { std::uint32_t session = 0; std::uint16_t cols = 0; std::uint16_t rows = 0; };
struct SetControl { std::uint32_t session = 0; bool take = false; bool polite = false; };
struct HandBackControl { std::uint32_t session = 0; };
struct SetSizeMode { std::uint32_t mode = 0; std::uint32_t session = 0; };
struct ScrollSession { std::uint32_t session = 0; std::int32_t scroll = 0; };
struct RedrawSession { std::uint32_t session = 0; };
struct CloseSession { std::uint32_t session = 0; };
struct AgentSubscribe { std::uint32_t session = 0; bool on = false; };
struct AgentOlder { std::uint32_t session = 0; std::uint64_t before = 0; };
struct OpenConversation { std::string device_id; std::string conversation_id; std::uint32_t session = 0; };
struct SetBackgroundSync { bool on = false; };
struct ClearKept {};
struct AgentAction { proto::v1::AgentAction action; std::uint64_t request_id = 0; std::uint32_t session = 0; };
struct NetworkChanged {};
struct SetNetwork { bool online = true; };
struct Recheck {};
struct ResendState {};
struct WakeComputer { std::string device_id; };
struct LinkReady { std::string device_id; std::shared_ptr<NewLink> link; };
struct RelayPickDue { std::string device_id; std::uint64_t epoch = 0; std::uint32_t attempt = 0; };
struct RouteChanged { std::string route; std::string device_id; std::uint64_t epoch = 0; };
struct LinkCheckDue { std::string device_id; std::uint64_t epoch = 0; };
struct LanSweepDone { std::vector<std::string> answered; };  // sorted socket addresses
struct LinkDown { std::string device_id; std::uint64_t epoch = 0; };
struct LinkHeard { std::string device_id; std::uint64_t epoch = 0; std::uint64_t sent_ms = 0; std::uint32_t rtt_ms = 0; };
struct CancelPair {};
struct SetDeviceName { std::string name; };
struct SetLanguage {};
struct PeerMessage { std::string device_id; Envelope envelope; std::uint64_t epoch = 0; };
// error_number: the chosen dial error's number (-1 none; 2 not paired, 3 paused).
using ConnectFailed = connect::ConnectFailed;
struct PairingDone { PeerRow computer; std::string name; std::string device_id; std::shared_ptr<NewLink> link; };
struct SetServerUrl { std::string url; };
struct SetServerAccess { std::string code; };
struct AdoptServer { ServerAddress address; std::string access; };
struct ServerProblem { ServerStatus problem; };
struct SpawnTerminal { std::string device_id; proto::v1::Spawn request; };
struct RestoreSessions { std::string device_id; std::vector<std::string> session_ids; bool flag = false; };
struct ProjectOp { std::string device_id; Envelope request; std::uint64_t request_id = 0; };
struct EndSession { std::string device_id; std::string session_id; };
struct SetSessionNote { std::string device_id; std::string session_id; std::string note; };
struct SpawnOptions { std::string device_id; };
struct EditLaunchCommands { std::string device_id; proto::v1::LaunchCommandEdit edit; };
struct SetPushToken { std::string provider; std::string token; };
struct Account { std::any op; };       // an account operation (the account layer's record)
struct AccountDone { std::any result; };
struct SyncGranted { PeerRow computer; std::string name; std::string device_id; std::shared_ptr<NewLink> link; };
struct SyncEnded { std::string device_id; std::string text; };
struct ServerControl { server::ControlEvent event; };
struct ServerInfoQuery { rt::OneshotSender<ServerInfo> reply; };
struct VoiceHost { rt::OneshotSender<std::vector<LinkSnapshot>> reply; };
// clang-format on
// The remote-call owner's commands.
using remote_msg::RemoteCall;
using remote_msg::RemoteCallDone;
using remote_msg::RemoteFeatures;
using remote_msg::RemoteStreamOpen;
using remote_msg::StreamTimer;
// clang-format off
struct HubIdentity { std::string device_id; std::string device_name; };
struct HubPeerList { proto::v1::PeerList list; };
struct HubMessage { std::string device_id; Envelope envelope; };
struct HubLost {};
struct InsertPaths { std::vector<std::string> paths; std::uint32_t session = 0; };
struct SendImages { std::uint32_t session = 0; std::string prompt; std::vector<std::string> files; bool flag = false; std::uint64_t request_id = 0; std::string replaces; };
// clang-format on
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

// ---- events ----------------------------------------------------------------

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
struct AccountState { account::AccountStatus status; };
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
