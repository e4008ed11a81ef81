// What the client actor reaches outside its own state: the tasks it spawns
// (connects, upgrades, timers, sweeps, notices), the link driver and the
// rendezvous service. The actor only starts them; each reports back with
// at most one ClientMsg on the sender it is given. Tests replace any of
// them with scripted ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamba-core/engine/client/msg.hpp"
#include "tamba-core/engine/client_hub/hub.hpp"
#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::server {
class ServerClient;
}

namespace tamba::core::client {

using ActorSender = rt::Sender<ClientMsg>;

// What a connect or upgrade task is handed about one computer.
struct ConnectJob {
  std::string device_id;
  std::string name;
  crypto::PeerKeys keys;
  std::uint32_t kind = 1;
  std::int64_t paired_at_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::vector<std::string> candidates;  // direct socket addresses
  std::optional<std::string> p2p_addr;  // the computer's endpoint address, when known
  bool relay = false;                   // a rendezvous client exists
  std::string own_name;
  std::uint32_t own_kind = 2;
  std::uint32_t network_class = 0;
  // Held by the attempt until it ends: while it lives, no second attempt
  // for the computer starts.
  std::shared_ptr<void> attempt;
};

// A new link for the driver: its tasks read `inputs`, write through the
// link's transport and report on `actor` with the link's epoch.
struct LinkStart {
  std::string device_id;
  std::uint64_t epoch = 0;
  std::shared_ptr<NewLink> link;
  pace::LinkInputs inputs;
  rt::WeakBoundedSender<Envelope> main;
  ActorSender actor;
};

// The rendezvous service as the actor uses it.
class RelayService {
 public:
  virtual ~RelayService() = default;
  virtual std::string base_url() const = 0;
  // Control connection: starts it; events arrive as ServerControl.
  virtual rt::JoinHandle<void> start_control(ActorSender actor) = 0;
  virtual void wake() = 0;
  virtual void reconnect() = 0;
  virtual void set_offline(bool offline) = 0;
  virtual std::uint64_t last_heard_ms() const = 0;
  // The computers this device has a link to, for the control connection
  // to announce.
  virtual void publish_links(std::vector<server::LinkEntry> links) = 0;
  // Fire-and-forget requests (each a task of its own).
  virtual void register_pairings(std::vector<std::string> device_ids) = 0;
  virtual void unpair_notice(std::string device_id) = 0;
  virtual void push_register(std::string provider, std::string token) = 0;
  // The rendezvous client the account operations call through; none
  // leaves them answering that no relay server is set up.
  virtual std::shared_ptr<server::ServerClient> server_client() const { return nullptr; }
};

struct ClientPorts {
  // Connect task (races direct, QUIC and relay): LinkReady or ConnectFailed.
  std::function<void(ConnectJob, ActorSender)> connect;
  // Direct-only upgrade attempt: LinkReady or nothing.
  std::function<void(ConnectJob, ActorSender)> direct_attempt;
  // QUIC upgrade attempt: LinkReady or nothing.
  std::function<void(ConnectJob, ActorSender)> p2p_attempt;
  // Relay dial beside a QUIC link: LinkReady or a log line.
  std::function<void(ConnectJob, ActorSender)> relay_dial;
  // Relay pick (attempt, current relay): LinkReady with the pick flag, or RelayPickDue.
  std::function<void(ConnectJob, std::uint64_t epoch, std::uint32_t attempt, std::string relay,
                     ActorSender)>
      relay_pick;
  // 15 s timers: RelayPickDue (attempt 0) and LinkCheckDue.
  std::function<void(std::string device_id, std::uint64_t epoch, ActorSender)> relay_pick_timer;
  std::function<void(std::string device_id, std::uint64_t epoch, ActorSender)> link_check_timer;
  // Watches a QUIC link's route: RouteChanged for every change.
  std::function<void(std::shared_ptr<NewLink>, std::uint64_t epoch, ActorSender)> route_watch;
  // Starts the link's receive loop and paced sender.
  std::function<void(LinkStart)> link_driver;
  // LAN sweep: whether a usable interface exists, and the sweep itself (LanSweepDone).
  std::function<bool()> lan_usable;
  std::function<void(ActorSender)> lan_sweep;
  // Delivers one envelope over the computer's direct addresses within 4 s.
  std::function<void(std::vector<std::string> addrs, crypto::PeerKeys keys, Envelope)>
      direct_notice;
  // Builds the rendezvous client for an address that passed the check.
  std::function<std::shared_ptr<RelayService>(std::string url, std::string access)> relay_service;
  // The QUIC endpoint: whether it is ready, and its start and network-change tasks.
  std::function<bool()> endpoint_ready;
  std::function<void()> endpoint_start;
  std::function<void()> endpoint_network_changed;
  // Pairing (the request, the nearby list): PairingDone, or state events via the actor.
  std::function<rt::JoinHandle<void>(PairRequest, std::vector<NearbyComputer>, ActorSender)> pair;
  // Hub: the request channel towards the local daemon (desktop only).
  std::optional<rt::BoundedSender<client_hub::HubRequest>> hub;
  // Called once as the actor starts, with its own sender: tasks that report
  // to the actor from the start (the hub's reports) begin here.
  std::function<void(ActorSender)> started;
  // Wake-on-LAN packets (handed to the blocking pool) and the network test.
  std::function<void(std::vector<proto::v1::WakeInterface>)> wol_send;
  std::function<bool(const std::vector<proto::v1::WakeInterface>&)> wol_same_network;
};

// Every port that starts nothing: a client that only keeps state. Tests
// fill in what they script.
ClientPorts inert_ports();

}  // namespace tamba::core::client
