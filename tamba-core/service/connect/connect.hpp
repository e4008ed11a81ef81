// Reaching a paired computer: the connect task that races the direct
// addresses, a QUIC peer-to-peer dial and the relay, and the smaller tasks
// around a link (direct retry, upgrade, relay dial and pick, route watch).
// Each task takes copies of what it needs and returns what the actor is to
// hear; the QUIC dial reports its own link through a sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamba-core/net/addrs/addrs.hpp"
#include "tamba-core/net/dial/direct.hpp"
#include "tamba-core/net/dial/p2p_attempt.hpp"
#include "tamba-core/net/dial/relay.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/server/service_error.hpp"
#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::connect {

inline constexpr auto kArmDelay = std::chrono::milliseconds(300);
inline constexpr auto kP2pWait = std::chrono::seconds(1);
inline constexpr auto kRelayPickDelay = std::chrono::seconds(15);
inline constexpr auto kRelayPickRetry = std::chrono::seconds(60);
inline constexpr std::uint32_t kRelayPickAttempts = 6;

// The device's own greeting for every dial.
secure::HandshakePayload own_greeting(std::string device_name, std::uint32_t device_kind);

// "lan" for loopback, private and link-local addresses, else "direct".
std::string direct_route(const boost::asio::ip::address& ip);

std::string not_on_network_text(std::string_view name);
std::string no_relay_text();

// How each path is dialled. Empty `relay`: no rendezvous client; empty
// `p2p`: the computer's peer-to-peer address is unknown.
using DirectDial = std::function<rt::Task<dial::DialOutcome>(secure::SocketAddr, dial::DialTarget,
                                                             secure::HandshakePayload)>;
using P2pDial =
    std::function<rt::Task<>(dial::DialTarget, secure::HandshakePayload,
                             std::optional<rt::WatchReceiver<bool>>, dial::LinkReadySink)>;
struct Paths {
  DirectDial direct;
  dial::RelayConnect relay;
  P2pDial p2p;
};

// The dial primitives on `clock`; the relay goes through dial_relay.
DirectDial direct_path(rt::Clock& clock);
dial::RelayConnect relay_path(dial::RelayConnect connect, rt::Clock& clock);
P2pDial p2p_path(std::shared_ptr<p2p::P2pState> state, p2p::P2pAddrInfo computer, rt::Clock& clock);

struct ConnectRequest {
  dial::DialTarget target;  // device id, name, keys, own identity
  secure::HandshakePayload greeting;
  // Direct candidates: manual entries, then addresses found nearby.
  std::vector<std::string> manual;
  std::vector<boost::asio::ip::tcp::endpoint> known;
  addrs::ResolveOptions resolve;
};

// A link for the actor (LinkReady). The relay pick task alone sets the flag;
// a direct link names the address it reached, a relay link the node.
struct Linked {
  dial::LinkReady ready;
  bool relay_pick = false;
  std::string address{};
  std::optional<dial::RelayNode> relay{};
};

// ConnectFailed.
struct ConnectFailed {
  std::string device_id;
  std::string text;
  std::string service_code;  // an account or access code, else empty
  std::int64_t error_number = -1;
  bool version_mismatch = false;
  std::uint32_t peer_protocol = 0;
};

// RelayPickDue.
struct RelayPickDue {
  std::string device_id;
  std::uint64_t generation = 0;
  std::uint32_t attempt = 0;
};

// RouteChanged.
struct RouteChanged {
  std::string route;
  std::string device_id;
  std::uint64_t generation = 0;
};

// Nothing to report (the QUIC dial already did, or a quiet end).
struct Quiet {};

using ConnectOutcome = std::variant<Quiet, Linked, ConnectFailed>;

struct Timing {
  rt::Clock* clock = &rt::system_clock();
  rt::Random* random = &rt::system_random();
};

// Races the paths; a QUIC success goes to `p2p_report` (also after this task
// has ended), everything else is the returned outcome.
rt::Task<ConnectOutcome> connect_task(ConnectRequest request, Paths paths,
                                      dial::LinkReadySink p2p_report, Timing timing = {});

// The failure the actor hears when every path failed.
ConnectFailed connect_failure(const dial::DialTarget& target,
                              const std::optional<dial::DialFailure>& direct,
                              const std::optional<dial::DialFailure>& relay, bool relay_configured);

// The direct candidates once more; in local-only mode the other addresses
// are skipped. Nothing when none answers.
rt::Task<std::optional<Linked>> direct_retry_task(ConnectRequest request, DirectDial direct,
                                                  bool local_only);

// The QUIC dial alone; it reports by itself.
rt::Task<> p2p_upgrade_task(dial::DialTarget target, secure::HandshakePayload greeting, P2pDial p2p,
                            dial::LinkReadySink report);

// Through the relay; a failure is logged ("relay: {error}").
rt::Task<std::optional<Linked>> relay_dial_task(dial::DialTarget target,
                                                secure::HandshakePayload greeting,
                                                dial::RelayConnect relay);

// Asks the service which relay suits both devices. Nothing when the service
// offers no pick (404, 405).
using RelayPickAsk =
    std::function<rt::Task<server::ServerResult<std::optional<service_records::RelayPick>>>(
        std::string device_id)>;
// Dials through the given relay.
using RelayVia = std::function<rt::Task<dial::RelayOutcome>(
    service_records::RelayPick, dial::DialTarget, secure::HandshakePayload)>;

struct RelayPickRequest {
  dial::DialTarget target;
  secure::HandshakePayload greeting;
  std::uint64_t generation = 0;
  std::uint32_t attempt = 0;
  std::string current_relay;  // the relay the current link uses
};

using RelayPickOutcome = std::variant<Quiet, Linked, RelayPickDue>;

rt::Task<RelayPickOutcome> relay_pick_task(RelayPickRequest request, RelayPickAsk ask, RelayVia via,
                                           rt::Clock& clock = rt::system_clock());

rt::Task<RelayPickDue> relay_pick_timer(std::string device_id, std::uint64_t generation,
                                        rt::Clock& clock = rt::system_clock());

// Reports every change of the QUIC path's route until the paths end or the
// sink says the actor is gone (false).
rt::Task<> route_watch_task(rt::WatchReceiver<std::vector<p2p::PathInfo>> paths,
                            std::string device_id, std::uint64_t generation,
                            std::function<bool(RouteChanged)> report);

}  // namespace tamba::core::connect
