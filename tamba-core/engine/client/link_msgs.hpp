// The messages of links and supervision: pairing, dialling, the links' own
// reports, the LAN sweep and the rendezvous server's control.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamba-core/net/secure/handshake.hpp"
#include "tamba-core/runtime/rt/channel.hpp"
#include "tamba-core/service/connect/connect.hpp"
#include "tamba-core/service/control/control_frames.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::p2p {
class Connection;
}
namespace tamba::core::server {
class ServerClient;
}

namespace tamba::core::client {

using proto::v1::Envelope;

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

// A relay the link goes through, and whether the service may move it.
struct RelayRecord {
  std::string relay;
  bool pick = false;
};

// A link that a connect, pairing or upgrade task made.
struct NewLink {
  secure::HandshakePayload hello;                   // what the computer announced
  std::optional<secure::HandshakeOutcome> outcome;  // the secure channel (none for a scripted link)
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

// What the feedback operations' direct route calls the service with.
struct ServerInfo {
  std::string device_name;
  std::shared_ptr<server::ServerClient> server;  // none: no rendezvous service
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

namespace msg {
// clang-format off
struct SetNearby { std::vector<NearbyComputer> list; };
struct Pair { PairRequest request; };
struct Unpair { std::string device_id; };
struct SetPeerAddrs { std::string device_id; std::vector<std::string> addrs; };
struct NetworkChanged {};
struct SetNetwork { bool online = true; };
struct Recheck {};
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
struct PairingDone { store::PeerRow computer; std::string name; std::string device_id; std::shared_ptr<NewLink> link; };
struct SetServerUrl { std::string url; };
struct SetServerAccess { std::string code; };
struct AdoptServer { ServerAddress address; std::string access; };
struct ServerProblem { ServerStatus problem; };
struct ServerControl { control::ControlEvent event; };
struct ServerInfoQuery { rt::OneshotSender<ServerInfo> reply; };
struct VoiceHost { rt::OneshotSender<std::vector<LinkSnapshot>> reply; };
// clang-format on
}  // namespace msg

}  // namespace tamba::core::client
