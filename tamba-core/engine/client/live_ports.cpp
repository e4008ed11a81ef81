#include "tamba-core/engine/client/live_ports.hpp"

#include <algorithm>
#include <mutex>

#include "tamba-core/engine/background/background.hpp"
#include "tamba-core/engine/client/live_sessions.hpp"
#include "tamba-core/engine/client/tasks.hpp"
#include "tamba-core/engine/client_hub/hub.hpp"
#include "tamba-core/engine/wake/wol.hpp"
#include "tamba-core/net/secure/codes.hpp"
#include "tamba-core/service/pairing/pairing.hpp"
#include "tamba-core/service/relay_connect/relay_connect.hpp"
#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::client {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// What every live port shares: the configuration's pieces, the current
// rendezvous client (the dials read it) and the QUIC endpoint.
struct Live {
  rt::Executor executor;
  rt::Clock* clock = nullptr;
  rt::Random* random = nullptr;
  crypto::DeviceIdentity identity;
  std::string device_name;
  std::uint32_t device_kind = 2;
  rt::Sender<ClientEvent> events;

  Live(const ClientConfig& cfg, rt::Sender<ClientEvent> ev)
      : executor(cfg.executor),
        clock(cfg.clock),
        random(cfg.random),
        identity(cfg.identity),
        device_name(cfg.device_name),
        device_kind(cfg.device_kind),
        events(std::move(ev)) {}
  LiveOptions options;
  std::shared_ptr<p2p::P2pState> p2p;
  std::atomic<bool> endpoint_up{false};

  mutable std::mutex mu;
  std::shared_ptr<server::ServerClient> service;  // guarded by mu

  std::shared_ptr<server::ServerClient> current() const {
    std::lock_guard lk(mu);
    return service;
  }

  std::shared_ptr<server::ServerClient> make_client(
      std::string base, std::string access,
      std::function<rt::Task<>(std::vector<server::QuicRelay>)> quic_relays = {},
      std::function<std::string()> quic_endpoint_id = {}) const {
    server::ServerClientOptions o;
    o.clock = clock;
    o.random = random;
    o.trusted_roots_pem = options.trusted_roots_pem;
    o.quic_relays = std::move(quic_relays);
    o.quic_endpoint_id = std::move(quic_endpoint_id);
    return server::ServerClient::create(base, access, identity, device_kind, options.description,
                                        o);
  }
};

// The service's QUIC relays, each pinned by its relay's digest, become the
// endpoint's relay list; the endpoint is built here when it has none yet.
rt::Task<> endpoint_relays_task(std::weak_ptr<Live> weak, std::vector<server::QuicRelay> quic) {
  auto live = weak.lock();
  if (!live || !live->p2p) co_return;
  std::vector<p2p::RelayEntry> relays;
  for (auto& q : quic) relays.push_back({q.url, q.cert, q.ticket, q.port});
  auto ensure = p2p::p2p_endpoint_ensure(live->p2p, std::move(relays));
  co_await std::move(ensure);
  auto handle = co_await p2p::p2p_endpoint_handle(live->p2p);
  live->endpoint_up = handle != nullptr;
}

// The endpoint's own address goes to the service while both exist.
rt::Task<> endpoint_publish(std::weak_ptr<server::ServerClient> weak,
                            rt::WatchReceiver<p2p::P2pAddrInfo> addrs) {
  for (;;) {
    auto client = weak.lock();
    if (!client) co_return;
    const p2p::P2pAddrInfo info = addrs.get();
    if (!info.id.empty()) client->publish_endpoint(info.id, info.relay);
    client.reset();
    if (!co_await addrs.changed()) co_return;
  }
}

class LiveRelay final : public RelayService {
 public:
  LiveRelay(std::shared_ptr<Live> live, std::shared_ptr<server::ServerClient> client)
      : live_(std::move(live)), client_(std::move(client)) {}

  std::string base_url() const override { return client_->base(); }
  rt::JoinHandle<void> start_control(ActorSender actor) override {
    if (live_->p2p)
      rt::spawn(live_->executor, endpoint_publish(client_, live_->p2p->address_watch()));
    // Held weakly: the actor keeps this task, so a strong sender here would
    // keep both alive for good.
    std::function<bool(control::ControlEvent)> forward =
        [weak = actor.downgrade()](control::ControlEvent ev) {
          auto tx = weak.upgrade();
          return tx && tx->send(msg::ServerControl{std::move(ev)});
        };
    return rt::spawn(live_->executor,
                     background::control_forward_task(client_, std::move(forward)));
  }
  void wake() override { client_->control().reconnect.raise(); }
  void reconnect() override { client_->control().reconnect.raise(); }
  void set_offline(bool offline) override {
    offline_ = offline;
    if (!offline) client_->control().reconnect.raise();
  }
  std::uint64_t last_heard_ms() const override { return client_->control().last_heard_ms.load(); }
  void publish_links(std::vector<server::LinkEntry> links) override {
    client_->publish_links(std::move(links));
  }
  void register_pairings(std::vector<std::string> device_ids) override {
    rt::spawn(live_->executor,
              background::pairings_registration_task(client_, std::move(device_ids)));
  }
  void unpair_notice(std::string device_id) override {
    rt::spawn(live_->executor,
              background::unpair_notice_task(client_, live_->identity, std::move(device_id)));
  }
  void push_register(std::string provider, std::string token) override {
    rt::spawn(live_->executor,
              background::push_token_task(client_, std::move(provider), std::move(token)));
  }
  std::shared_ptr<server::ServerClient> server_client() const override { return client_; }

 private:
  std::shared_ptr<Live> live_;
  std::shared_ptr<server::ServerClient> client_;
  std::atomic<bool> offline_{false};
};

// "endpoint|relay" as the control connection reported it.
std::optional<p2p::P2pAddrInfo> p2p_addr_parse(const std::string& text) {
  const auto bar = text.find('|');
  if (bar == std::string::npos || bar == 0) return std::nullopt;
  return p2p::P2pAddrInfo{text.substr(0, bar), text.substr(bar + 1)};
}

connect::Paths paths_for(const Live& live, const ConnectJob& job) {
  connect::Paths paths{connect::direct_path(*live.clock), {}, {}};
  if (auto service = live.current(); service && job.relay)
    paths.relay = connect::relay_path(relay_connect::relay_connect_for(service, ""), *live.clock);
  if (job.p2p_addr && live.p2p) {
    if (auto info = p2p_addr_parse(*job.p2p_addr))
      paths.p2p = connect::p2p_path(live.p2p, std::move(*info), *live.clock);
  }
  return paths;
}

rt::Task<> relay_pick_run(std::shared_ptr<Live> live, connect::RelayPickRequest req,
                          ActorSender actor) {
  auto service = live->current();
  if (!service) co_return;
  connect::RelayPickAsk ask = [service](std::string id) {
    return server_relay_pick(service, std::move(id));
  };
  // Through the relay dial: its 25 s limit and its failure texts hold for
  // the picked relay too.
  connect::RelayVia via = [service, clock = live->clock](service_records::RelayPick pick,
                                                         dial::DialTarget target,
                                                         secure::HandshakePayload greeting) {
    dial::RelayConnect connect = [service, relay = std::move(pick.relay)](
                                     dial::DialTarget t, secure::HandshakePayload g) {
      return relay_connect::server_connect_rendezvous(std::move(t), std::move(g), service, relay);
    };
    return dial::dial_relay(std::move(target), std::move(greeting), std::move(connect), *clock);
  };
  auto task =
      connect::relay_pick_task(std::move(req), std::move(ask), std::move(via), *live->clock);
  auto outcome = co_await std::move(task);
  if (auto* l = std::get_if<connect::Linked>(&outcome)) {
    actor.send(linked_msg(std::move(*l)));
  } else if (auto* due = std::get_if<connect::RelayPickDue>(&outcome)) {
    actor.send(msg::RelayPickDue{std::move(due->device_id), due->generation, due->attempt});
  }
}

rt::Task<> lan_sweep_run(lan_sweep::SweepPlan plan, ActorSender actor) {
  const std::uint16_t port = plan.port;
  auto sweep = background::lan_sweep_task(std::move(plan.targets), port);
  auto found = co_await std::move(sweep);
  std::vector<std::string> answered;
  for (auto& ip : found) answered.push_back(ip.to_string() + ":" + std::to_string(port));
  actor.send(msg::LanSweepDone{std::move(answered)});
}

pairing::PairRequest pair_request_of(const PairRequest& r) {
  switch (r.kind) {
    case PairRequest::Kind::qr:
      return pairing::PairQr{r.text};
    case PairRequest::Kind::code:
      return pairing::PairCode{r.addr.empty() ? std::nullopt : std::optional<std::string>(r.addr),
                               r.text};
    case PairRequest::Kind::nearby:
      break;
  }
  return pairing::PairNearby{r.nearby.device_id, r.nearby.name};
}

rt::Task<> pair_run(std::shared_ptr<Live> live, PairRequest request,
                    std::vector<NearbyComputer> nearby, ActorSender actor) {
  pairing::PairingContext ctx{
      live->identity, live->device_name, live->device_kind, {}, {}, {}, {}, live->clock, {}, {}};
  for (auto& n : nearby) ctx.offers.push_back({n.device_id, n.addrs, n.flag});
  ctx.service = live->current();
  ctx.make_client = [live](std::string base, std::string access) {
    return live->make_client(std::move(base), std::move(access));
  };
  ctx.relay_open = relay_connect::relay_open;
  ctx.event = [events = live->events](pairing::PairingEvent e) {
    events.send(event::PairingState{static_cast<std::uint8_t>(e.state), std::move(e.first),
                                    std::move(e.second)});
  };
  ctx.server_problem = [actor](pairing::ServerProblem p) {
    actor.send(msg::ServerProblem{ServerStatus{std::move(p.code), std::move(p.text), false}});
  };
  std::function<void(pairing::AdoptServer)> adopt =
      [actor, events = live->events](pairing::AdoptServer a) {
        events.send(event::ServerChanged{a.addr, a.access});
        actor.send(msg::AdoptServer{ServerAddress{std::move(a.addr)}, std::move(a.access)});
      };
  auto task = pairing::pairing_task(pair_request_of(request), std::move(ctx), std::move(adopt));
  auto paired = co_await std::move(task);
  if (!paired) co_return;
  std::string name = paired->row.name, id = paired->row.device_id;
  std::shared_ptr<NewLink> link;
  if (paired->link) {
    link = std::make_shared<NewLink>();
    link->hello = paired->link->peer_payload;
    link->address = paired->row.last_addr;
    link->route = paired->route;
    link->outcome.emplace(std::move(*paired->link));
  }
  actor.send(
      msg::PairingDone{std::move(paired->row), std::move(name), std::move(id), std::move(link)});
}

rt::Task<> endpoint_start_task(std::shared_ptr<Live> live) {
  auto ensure = p2p::p2p_endpoint_ensure(live->p2p, {});
  co_await std::move(ensure);
  auto handle = co_await p2p::p2p_endpoint_handle(live->p2p);
  live->endpoint_up = handle != nullptr;
}

// The hub runs until the actor drops its request sender, so it reaches the
// actor only weakly.
rt::Task<> hub_forward(rt::Receiver<client_hub::HubReport> reports,
                       rt::WeakSender<ClientMsg> weak) {
  for (;;) {
    std::optional<client_hub::HubReport> r = co_await reports.recv();
    if (!r) co_return;
    auto actor = weak.upgrade();
    if (!actor) co_return;
    const bool taken = std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, client_hub::HubIdentity>) {
            return actor->send(msg::HubIdentity{std::move(v.device_id), std::move(v.device_name)});
          } else if constexpr (std::is_same_v<T, client_hub::HubPeerList>) {
            return actor->send(msg::HubPeerList{std::move(v.list)});
          } else if constexpr (std::is_same_v<T, client_hub::HubMessage>) {
            return actor->send(msg::HubMessage{std::move(v.device_id), std::move(v.envelope)});
          } else {
            return actor->send(msg::HubLost{});
          }
        },
        *r);
    if (!taken) co_return;
  }
}

}  // namespace

rt::Task<server::ServerResult<std::optional<service_records::RelayPick>>> server_relay_pick(
    std::shared_ptr<server::ServerClient> client, std::string device_id) {
  json::object body{{"peer_id", device_id}};
  auto reply = co_await client->call("POST", "/v1/relays/pick", json::value(std::move(body)));
  if (!reply) {
    const auto* s = reply.error().service();
    if (s && (s->status == 404 || s->status == 405)) co_return std::nullopt;
    co_return std::move(reply).error();
  }
  auto pick = service_records::relay_pick_from_json_value(std::move(reply).value());
  if (!pick) co_return server::ServerError::text("relay pick: " + pick.error().message());
  co_return std::optional<service_records::RelayPick>(std::move(pick).value());
}

void live_ports_fill(ClientConfig& cfg, rt::Sender<ClientEvent> events, LiveOptions options) {
  auto live = std::make_shared<Live>(cfg, std::move(events));
  if (options.p2p) {
    p2p::P2pOptions p = *options.p2p;
    if (!p.clock) p.clock = cfg.clock;
    // The device dials out only: the default binding, no network watch (a
    // network change only makes the endpoint probe again), no accept loop.
    live->p2p = p2p::P2pState::create(cfg.identity, false, std::nullopt, std::move(p));
  }
  const auto daemon = options.daemon_program;
  live->options = std::move(options);

  // The sessions with their terminals and frames, unless one was given.
  if (!cfg.sessions) cfg.sessions = std::make_shared<LiveSessions>(*cfg.clock, *cfg.random);

  ClientPorts& ports = cfg.ports;
  task_ports_fill(ports, TaskEnv{cfg.executor, cfg.clock, cfg.random, cfg.identity,
                                 [live](const ConnectJob& job) { return paths_for(*live, job); }});
  ports.relay_pick = [live](ConnectJob job, std::uint64_t epoch, std::uint32_t attempt,
                            std::string relay, ActorSender actor) {
    auto req = connect_request(job, live->identity);
    connect::RelayPickRequest pick{std::move(req.target), std::move(req.greeting), epoch, attempt,
                                   std::move(relay)};
    rt::spawn(live->executor, relay_pick_run(live, std::move(pick), std::move(actor)));
  };
  ports.route_watch = [live](std::shared_ptr<NewLink> link, std::uint64_t epoch,
                             ActorSender actor) {
    if (!link || !link->quic) return;
    // Held weakly: the watch lasts as long as the connection, which the
    // actor's link keeps open, so a strong sender would keep the actor
    // (and with it the link) alive for good.
    std::function<bool(connect::RouteChanged)> report = [weak = actor.downgrade()](
                                                            connect::RouteChanged c) {
      auto tx = weak.upgrade();
      return tx &&
             tx->send(msg::RouteChanged{std::move(c.route), std::move(c.device_id), c.generation});
    };
    std::string id =
        link->outcome ? crypto::key_fingerprint(link->outcome->peer.ed25519) : std::string();
    rt::spawn(live->executor, connect::route_watch_task(link->quic->paths(), std::move(id), epoch,
                                                        std::move(report)));
  };
  // Only phones and tablets look for computers on their networks.
  ports.lan_usable = [live] {
    if (live->device_kind != 2 && live->device_kind != 3) return false;
    return lan_sweep::lan_sweep_plan(lan_sweep::lan_local_subnets(live->options.lan_interfaces))
        .has_value();
  };
  ports.lan_sweep = [live](ActorSender actor) {
    auto plan =
        lan_sweep::lan_sweep_plan(lan_sweep::lan_local_subnets(live->options.lan_interfaces));
    if (!plan) {
      actor.send(msg::LanSweepDone{});
      return;
    }
    rt::spawn(live->executor, lan_sweep_run(std::move(*plan), std::move(actor)));
  };
  ports.direct_notice = [live](std::vector<std::string> addrs, crypto::PeerKeys keys,
                               Envelope notice) {
    std::string joined;
    for (auto& a : addrs) joined += (joined.empty() ? "" : ",") + a;
    rt::spawn(live->executor,
              background::direct_notice_task(
                  secure::parse_addr_list(joined), secure::ComputerKey{keys.x25519, keys.ed25519},
                  live->identity, connect::own_greeting(live->device_name, live->device_kind),
                  std::move(notice), *live->clock));
  };
  ports.relay_service = [live](std::string url,
                               std::string access) -> std::shared_ptr<RelayService> {
    // Reached weakly: the shared part holds this service client.
    std::function<rt::Task<>(std::vector<server::QuicRelay>)> quic_relays;
    std::function<std::string()> quic_endpoint_id;
    if (live->p2p) {
      quic_relays = [weak = std::weak_ptr<Live>(live)](std::vector<server::QuicRelay> quic) {
        return endpoint_relays_task(weak, std::move(quic));
      };
      quic_endpoint_id = [weak = std::weak_ptr<Live>(live)]() -> std::string {
        auto l = weak.lock();
        return l ? l->p2p->address_watch().get().id : std::string();
      };
    }
    auto client = live->make_client(std::move(url), std::move(access), std::move(quic_relays),
                                    std::move(quic_endpoint_id));
    {
      std::lock_guard lk(live->mu);
      live->service = client;
    }
    return std::make_shared<LiveRelay>(live, std::move(client));
  };
  ports.endpoint_ready = [live] { return live->p2p && live->endpoint_up.load(); };
  ports.endpoint_start = [live] {
    if (live->p2p) rt::spawn(live->executor, endpoint_start_task(live));
  };
  ports.endpoint_network_changed = [live] {
    if (live->p2p) rt::spawn(live->executor, p2p::p2p_network_changed(live->p2p));
  };
  ports.pair = [live](PairRequest request, std::vector<NearbyComputer> nearby, ActorSender actor) {
    return rt::spawn(live->executor,
                     pair_run(live, std::move(request), std::move(nearby), std::move(actor)));
  };
  ports.wol_send = [live](std::vector<proto::v1::WakeInterface> target) {
    rt::spawn(live->executor, [](wake::Interfaces t) -> rt::Task<> {
      auto send = [t = std::move(t)] { wake::wol_send_logged(t); };
      co_await rt::spawn_blocking(std::move(send));
    }(std::move(target)));
  };
  ports.wol_same_network = [](const std::vector<proto::v1::WakeInterface>& target) {
    return wake::wol_same_network(target);
  };
  if (cfg.desktop) {
    auto [htx, hrx] = client_hub::hub_request_channel();
    ports.hub = htx;
    auto [rtx, rrx] = rt::unbounded_channel<client_hub::HubReport>();
    client_hub::HubContext hctx{cfg.clock, cfg.random};
    rt::spawn(cfg.executor,
              client_hub::client_hub_run(daemon, std::move(hrx), std::move(rtx), hctx));
    auto reports =
        std::make_shared<std::optional<rt::Receiver<client_hub::HubReport>>>(std::move(rrx));
    ports.started = [live, reports](ActorSender actor) {
      if (!*reports) return;
      rt::spawn(live->executor, hub_forward(std::move(**reports), actor.downgrade()));
      reports->reset();
    };
  }
}

}  // namespace tamba::core::client
