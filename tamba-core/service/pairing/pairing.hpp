// Pairing a new computer: the candidates a request yields (addresses from a
// QR text, a typed address, nearby offers, the relay server), the pairing
// handshake on each in turn, the computer's answer within 130 seconds, and
// the outcome the user sees. On success the computer's keys become a peers
// row; the keys that answered are checked against what the request named.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamba-core/net/secure/handshake.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/server/client.hpp"
#include "tamba-core/service/service_records/records.hpp"
#include "tamba-core/service/store/store.hpp"

namespace tamba::core::pairing {

inline constexpr auto kAnswerLimit = std::chrono::seconds(130);
inline constexpr auto kTcpLimit = std::chrono::milliseconds(1500);

struct PairQr {
  std::string text;
};
struct PairCode {
  std::optional<std::string> addr;  // "IP:port"
  std::string code;
};
struct PairNearby {
  std::string device_id;
  std::string extra;
};
using PairRequest = std::variant<PairQr, PairCode, PairNearby>;

struct NearbyOffer {
  std::string device_id;
  std::vector<std::string> addrs;  // "IP:port"
  bool pairing_open = false;
};

enum class PairState : std::uint8_t {
  searching = 0,
  connecting = 1,
  waiting_approval = 2,
  paired = 3,
  failed = 4
};

struct PairingEvent {
  PairState state;
  std::string first, second;
  bool operator==(const PairingEvent&) const = default;
};

struct PairError {
  std::string code;
  std::string text;
};

// The new computer, as the peers row keeps it, with its relay server when
// it named one.
struct PairedComputer {
  store::PeerRow row;
  std::string relay;
  std::string access;
  // The pairing's own link, kept open: it becomes the computer's first.
  std::optional<secure::HandshakeOutcome> link;
  std::string route;  // "lan" for an address that answered, else "relay"
};

struct ServerProblem {
  std::string code, text;
};
struct AdoptServer {
  std::string addr, access;
};

// The relay transport for a claimed rendezvous.
using RelayOpen = std::function<rt::Task<tamba::Result<std::unique_ptr<secure::FrameTransport>>>(
    std::shared_ptr<server::ServerClient>, service_records::Rendezvous)>;
// A service client for a relay server named by a QR text, with its access text.
using ClientFactory =
    std::function<std::shared_ptr<server::ServerClient>(std::string base, std::string access)>;

struct PairingContext {
  crypto::DeviceIdentity identity;
  std::string device_name;
  std::uint32_t device_kind = 2;
  std::vector<NearbyOffer> offers;
  std::shared_ptr<server::ServerClient> service;  // when configured
  ClientFactory make_client;
  RelayOpen relay_open;
  rt::Clock* clock = &rt::system_clock();
  std::function<void(PairingEvent)> event;
  std::function<void(ServerProblem)> server_problem;
};

// The flow alone: candidates, handshake, answer.
rt::Task<tamba::Result<PairedComputer, PairError>> pairing_flow(PairRequest request,
                                                                PairingContext context);

// The flow, then the failed event, or the server adoption and the paired
// event; the record returned goes to the actor after both.
rt::Task<std::optional<PairedComputer>> pairing_task(PairRequest request, PairingContext context,
                                                     std::function<void(AdoptServer)> adopt = {});

// The outcome of a handshake error.
PairError pair_error_of(const secure::HandshakeError& error);

}  // namespace tamba::core::pairing
