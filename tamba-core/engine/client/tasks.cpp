#include "tamba-core/engine/client/tasks.hpp"

#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::client {

namespace {
constexpr auto kLinkCheckDelay = std::chrono::seconds(15);

dial::LinkReadySink sink_to(ActorSender actor) {
  return [actor = std::move(actor)](dial::LinkReady ready) {
    actor.send(linked_msg(connect::Linked{std::move(ready), false}));
  };
}

rt::Task<> run_connect(connect::ConnectRequest req, connect::Paths paths, ActorSender actor,
                       rt::Clock* clock, rt::Random* random, std::shared_ptr<void> attempt) {
  // Arguments built apart: temporaries inside a co_await expression are not safe here.
  dial::LinkReadySink sink = sink_to(actor);
  connect::Timing timing{clock, random};
  auto task = connect::connect_task(std::move(req), std::move(paths), std::move(sink), timing);
  auto outcome = co_await std::move(task);
  // Ended before the actor hears it: its answer may start the next attempt.
  attempt.reset();
  if (auto* l = std::get_if<connect::Linked>(&outcome)) {
    actor.send(linked_msg(std::move(*l)));
  } else if (auto* f = std::get_if<connect::ConnectFailed>(&outcome)) {
    actor.send(std::move(*f));
  }
}

rt::Task<> run_direct(connect::ConnectRequest req, connect::DirectDial direct, ActorSender actor) {
  auto task = connect::direct_retry_task(std::move(req), std::move(direct), false);
  auto linked = co_await std::move(task);
  if (linked) actor.send(linked_msg(std::move(*linked)));
}

rt::Task<> run_relay_dial(connect::ConnectRequest req, dial::RelayConnect relay,
                          ActorSender actor) {
  auto task =
      connect::relay_dial_task(std::move(req.target), std::move(req.greeting), std::move(relay));
  auto linked = co_await std::move(task);
  if (linked) actor.send(linked_msg(std::move(*linked)));
}

// The timers hold the actor weakly: a 15 s wait must not keep an actor
// whose handles are gone (and its links) alive.
rt::Task<> run_pick_timer(std::string device_id, std::uint64_t epoch,
                          rt::WeakSender<ClientMsg> weak, rt::Clock* clock) {
  auto task = connect::relay_pick_timer(std::move(device_id), epoch, *clock);
  auto due = co_await std::move(task);
  msg::RelayPickDue m{std::move(due.device_id), due.generation, due.attempt};
  if (auto actor = weak.upgrade()) actor->send(std::move(m));
}

rt::Task<> run_check_timer(std::string device_id, std::uint64_t epoch,
                           rt::WeakSender<ClientMsg> weak, rt::Clock* clock) {
  co_await clock->sleep_for(kLinkCheckDelay);
  msg::LinkCheckDue m{std::move(device_id), epoch};
  if (auto actor = weak.upgrade()) actor->send(std::move(m));
}

// Link reports become the actor's messages with the link's epoch. The link
// holds the actor only weakly: once every handle is gone the actor ends, and
// its links with it, instead of both keeping each other alive.
link::LinkReport report_to(const ActorSender& actor) {
  return [weak = actor.downgrade()](link::LinkEvent ev) {
    auto tx = weak.upgrade();
    if (!tx) return;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, link::PeerMessage>) {
            tx->send(msg::PeerMessage{std::move(e.device_id), std::move(e.envelope), e.epoch});
          } else if constexpr (std::is_same_v<T, link::LinkHeard>) {
            tx->send(msg::LinkHeard{std::move(e.device_id), e.epoch, e.nonce,
                                    static_cast<std::uint32_t>(e.rtt_ms)});
          } else {
            tx->send(msg::LinkDown{std::move(e.device_id), e.epoch});
          }
        },
        ev);
  };
}
}  // namespace

connect::ConnectRequest connect_request(const ConnectJob& job,
                                        const crypto::DeviceIdentity& identity) {
  connect::ConnectRequest req{
      dial::DialTarget{job.device_id, job.name, identity, secure::HandshakeMode::Connect,
                       secure::ComputerKey{job.keys.x25519, job.keys.ed25519}},
      connect::own_greeting(job.own_name, job.own_kind),
      job.candidates,
      {},
      {}};
  return req;
}

ClientMsg linked_msg(connect::Linked linked) {
  auto link = std::make_shared<NewLink>();
  link->hello = linked.ready.link.peer_payload;
  link->outcome.emplace(std::move(linked.ready.link));
  link->route = std::move(linked.ready.route);
  link->address = std::move(linked.address);
  link->quic = std::move(linked.ready.connection);
  link->relay_pick = linked.relay_pick;
  if (linked.relay)
    link->relay = RelayRecord{std::move(linked.relay->relay), linked.relay->provisional};
  return msg::LinkReady{std::move(linked.ready.device_id), std::move(link)};
}

void task_ports_fill(ClientPorts& ports, TaskEnv env) {
  auto shared = std::make_shared<TaskEnv>(std::move(env));
  ports.connect = [shared](ConnectJob job, ActorSender actor) {
    rt::spawn(shared->executor,
              run_connect(connect_request(job, shared->identity), shared->paths(job),
                          std::move(actor), shared->clock, shared->random, std::move(job.attempt)));
  };
  ports.direct_attempt = [shared](ConnectJob job, ActorSender actor) {
    rt::spawn(shared->executor, run_direct(connect_request(job, shared->identity),
                                           shared->paths(job).direct, std::move(actor)));
  };
  ports.p2p_attempt = [shared](ConnectJob job, ActorSender actor) {
    auto req = connect_request(job, shared->identity);
    rt::spawn(shared->executor,
              connect::p2p_upgrade_task(std::move(req.target), std::move(req.greeting),
                                        shared->paths(job).p2p, sink_to(std::move(actor))));
  };
  ports.relay_dial = [shared](ConnectJob job, ActorSender actor) {
    rt::spawn(shared->executor, run_relay_dial(connect_request(job, shared->identity),
                                               shared->paths(job).relay, std::move(actor)));
  };
  ports.relay_pick_timer = [shared](std::string id, std::uint64_t epoch, ActorSender actor) {
    rt::spawn(shared->executor,
              run_pick_timer(std::move(id), epoch, actor.downgrade(), shared->clock));
  };
  ports.link_check_timer = [shared](std::string id, std::uint64_t epoch, ActorSender actor) {
    rt::spawn(shared->executor,
              run_check_timer(std::move(id), epoch, actor.downgrade(), shared->clock));
  };
  ports.link_driver = [shared](LinkStart s) {
    if (!s.link || !s.link->outcome) return;
    link::LinkTaskArgs args{link::LinkId{s.device_id, s.epoch},
                            std::move(s.link->outcome->channel),
                            std::move(s.inputs),
                            std::move(s.main),
                            report_to(s.actor),
                            shared->clock};
    rt::spawn(shared->executor, link::client_link_pace_task(std::move(args)));
  };
}

}  // namespace tamba::core::client
