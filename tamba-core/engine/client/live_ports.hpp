// The ports of the client as the app runs it: real dials, the rendezvous
// service and its control connection, pairing, the LAN sweep, the QUIC
// endpoint, wake-up packets and the local daemon's hub. Tests inject the
// interface lists, the clock and a trusted root for their own service.
#pragma once

#include <optional>
#include <string>

#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/net/lan_sweep/lan_sweep.hpp"
#include "tamba-core/net/p2p/state.hpp"
#include "tamba-core/service/server/client.hpp"

namespace tamba::core::client {

struct LiveOptions {
  server::DeviceDescription description;
  std::optional<std::string> trusted_roots_pem;
  lan_sweep::InterfaceSource lan_interfaces = lan_sweep::system_interfaces;
  // The QUIC endpoint's layer and interfaces; none: no QUIC endpoint.
  std::optional<p2p::P2pOptions> p2p = p2p::P2pOptions{};
  // Beside the local daemon: the program that starts it when nothing answers.
  std::optional<std::filesystem::path> daemon_program;
};

// Fills every port of `cfg.ports` (and, unless given, the sessions layer)
// from the configuration's identity, name, kind, clock and executor;
// pairing reports its states on `events`.
void live_ports_fill(ClientConfig& cfg, rt::Sender<ClientEvent> events, LiveOptions options);

// The relay pick request: nothing when the service offers no pick.
rt::Task<server::ServerResult<std::optional<service_records::RelayPick>>> server_relay_pick(
    std::shared_ptr<server::ServerClient> client, std::string device_id);

}  // namespace tamba::core::client
