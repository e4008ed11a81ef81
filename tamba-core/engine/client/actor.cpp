// The actor's loop and its dispatch of messages to the handlers.
#include "tamba-core/engine/client/actor.hpp"

#include <algorithm>
#include <utility>

#include "tamba-core/engine/client/texts.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/jitter.hpp"
#include "tamba-core/service/control/control.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";

// The flush deadline as select() sees it: never ready while disarmed. A
// losing wait ends quietly: a thrown cancellation on every message costs
// more than the message.
struct FlushDeadline {
  rt::Clock* clock;
  std::optional<Instant> at;
  bool ready() const { return at && clock->now() >= *at; }
  rt::Task<> wait_ready() const {
    // Disarmed, it wakes once an hour and select() looks again.
    co_await clock->rest_until(at ? *at : clock->now() + std::chrono::hours(1));
  }
};

// The start of select()'s search needs no secrecy: the system source costs
// a system call per message, so it is used only when nothing was injected.
rt::Random& select_random(rt::Random* configured) {
  return configured == &rt::system_random() ? rt::detail::thread_random() : *configured;
}
}  // namespace

ClientActor::ClientActor(ClientConfig config, store::sql::Db store, rt::Sender<ClientEvent> events,
                         rt::WeakSender<ClientMsg> self)
    : cfg_(std::move(config)),
      store_(std::move(store)),
      events_(std::move(events)),
      self_(std::move(self)),
      sessions_(cfg_.sessions ? cfg_.sessions : std::make_shared<SessionsPort>(), *cfg_.random),
      links_(LinkSettings{cfg_.desktop, cfg_.network_class, cfg_.device_name, cfg_.device_kind,
                          cfg_.ports.endpoint_ready},
             *cfg_.clock, *cfg_.random,
             LinkTable::Asks{[this](const std::string& id) {
                               return sessions_.on_device(id) || remote_.has_work(id);
                             },
                             [this](const std::string& id) { return wake_.attempting(id); }}),
      hub_(cfg_.desktop),
      wake_(*cfg_.clock, *this),
      remote_(calls::RemoteOwnerEnv{
          cfg_.clock, cfg_.executor, cfg_.desktop,
          [weak = self_](std::string device_id, std::uint64_t generation) {
            if (auto s = weak.upgrade()) {
              (void)s->send(msg::RemoteCallDone{std::move(device_id), {generation}});
            }
          },
          [weak = self_](const std::string& device_id, std::uint32_t stream) {
            auto s = weak.upgrade();
            return s && s->send(msg::StreamTimer{device_id, stream});
          }}),
      convo_(ConvoOwnerEnv{
                 history::ConvoSyncEnv{cfg_.device_name, cfg_.device_kind, cfg_.clock, cfg_.random,
                                       [this](const std::string& id) { return links_.linked(id); },
                                       [this] { return stream_take(); }},
                 &store_, [this](const std::string& id) { return links_.has(id); },
                 [this] { return links_.ids(); }},
             cfg_.convo) {}

ClientActor::~ClientActor() {
  control_task_.abort();
  pairing_task_.abort();
}

std::string ClientActor::own_device_id() const { return crypto::identity_device_id(cfg_.identity); }

void ClientActor::start() {
  if (cfg_.ports.started) cfg_.ports.started(me());
  if (!cfg_.desktop) peers_reload_from_store();
  peer_list_publish();
  wake_apply(wake_.load());
  convo_housekeeping();
}

std::optional<Instant> ClientActor::next_flush() { return sessions_.next_flush(now()); }

rt::Task<> ClientActor::run(std::unique_ptr<ClientActor> actor, rt::Receiver<ClientMsg> commands) {
  ClientActor& a = *actor;
  a.start();
  rt::Clock& clock = *a.cfg_.clock;
  rt::Deadline tick(clock, clock.now() + kTick);
  FlushDeadline flush{&clock, std::nullopt};
  rt::Random& pick = select_random(a.cfg_.random);
  for (;;) {
    // Flush what is due before waiting; arm the deadline for the rest.
    for (;;) {
      auto due = a.next_flush();
      if (due && *due <= clock.now()) {
        a.flush_dirty();
        continue;
      }
      flush.at = due;
      break;
    }
    const std::size_t which = co_await rt::select(pick, commands, flush, tick);
    if (which == 0) {
      auto m = commands.try_recv();
      if (!m) co_return;  // every sender gone
      a.handle(std::move(*m));
    } else if (which == 1) {
      a.flush_dirty();
    } else {
      // Missed ticks are not made up one by one.
      while (tick.at <= clock.now()) tick.at += kTick;
      a.housekeeping();
    }
  }
}

void ClientActor::housekeeping() {
  // Unanswered pings, then the attempts that are due.
  links_apply(links_.tick());
  sessions_tick();
  convo_apply(convo_.poll_tick());
  if (!cfg_.desktop) {
    links_apply(links_.lan_sweep_step(cfg_.ports.lan_usable));
    links_apply(links_.direct_upgrades());
    links_apply(links_.p2p_upgrades());
  }
  wake_apply(wake_.check());
  links_.closing_step();
}

void ClientActor::flush_dirty() { sessions_apply(sessions_.flush(now())); }

void ClientActor::handle(ClientMsg m) {
  std::visit(
      [this](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (requires { this->on(std::move(v)); }) {
          this->on(std::move(v));
        } else if constexpr (requires { this->sessions_.on(std::move(v)); }) {
          sessions_apply(sessions_.on(std::move(v)));
        } else if constexpr (std::is_same_v<T, msg::OpenSession>) {
          const bool up = has_link(v.device_id);
          sessions_apply(sessions_.open(std::move(v), up, cfg_.device_name, cfg_.device_kind));
        } else if constexpr (std::is_same_v<T, msg::RedrawSession>) {
          sessions_apply(sessions_.redraw(v, now()));
        } else if constexpr (std::is_same_v<T, msg::EndSession>) {
          const bool up = has_link(v.device_id);
          sessions_apply(sessions_.end_session(std::move(v), up));
        } else if constexpr (std::is_same_v<T, msg::SetSessionNote>) {
          const bool up = has_link(v.device_id);
          sessions_apply(sessions_.set_note(std::move(v), up));
        } else if constexpr (std::is_same_v<T, msg::Pair>) {
          pair_start(std::move(v.request));
        } else if constexpr (std::is_same_v<T, msg::SetPeerAddrs>) {
          manual_addrs_set(v.device_id, std::move(v.addrs));
        } else if constexpr (std::is_same_v<T, msg::NetworkChanged>) {
          network_changed();
        } else if constexpr (std::is_same_v<T, msg::SetNetwork>) {
          set_network(v.online);
        } else if constexpr (std::is_same_v<T, msg::Recheck>) {
          recheck();
        } else if constexpr (std::is_same_v<T, msg::WakeComputer>) {
          wake_apply(wake_.wake(v.device_id));
        } else if constexpr (std::is_same_v<T, msg::LanSweepDone>) {
          lan_sweep_done(std::move(v.answered));
        } else if constexpr (std::is_same_v<T, msg::CancelPair>) {
          if (!pairing_task_.is_finished()) {
            pairing_task_.abort();
            pairing_task_ = {};
            emit_event(event::PairingState{4, "cancelled", "cancelled"});
          }
        } else if constexpr (std::is_same_v<T, msg::SetDeviceName>) {
          cfg_.device_name = v.name;
          links_.set_device_name(v.name);
          convo_.set_client_name(v.name);
          proto::v1::Hello hello;
          hello.device_name = v.name;
          hello_broadcast(hello);
        } else if constexpr (std::is_same_v<T, msg::SetLanguage>) {
          proto::v1::Hello hello;
          hello.lang = i18n::i18n_current_lang() == i18n::Lang::zh ? "zh" : "en";
          hello_broadcast(hello);
        } else if constexpr (std::is_same_v<T, msg::SetServerUrl>) {
          server_url_set(std::move(v.url));
        } else if constexpr (std::is_same_v<T, msg::SetServerAccess>) {
          (void)store::store_set_setting(store_, "server_access", v.code);
          auto url = store::store_get_setting(store_, "server_url");
          if (url && !url->empty()) server_url_set(*url);
        } else if constexpr (std::is_same_v<T, msg::AdoptServer>) {
          (void)store::store_set_setting(store_, "server_access", v.access);
          emit_event(event::ServerChanged{v.address.url, v.access});
          server_url_set(v.address.url);
        } else if constexpr (std::is_same_v<T, msg::ServerProblem>) {
          server_status_set(v.problem);
        } else if constexpr (std::is_same_v<T, msg::SetPushToken>) {
          (void)store::store_set_setting(store_, "push_provider", v.provider);
          (void)store::store_set_setting(store_, "push_token", v.token);
          push_register();
        } else if constexpr (std::is_same_v<T, msg::ServerControl>) {
          on_server_control(std::move(v.event));
        } else if constexpr (std::is_same_v<T, msg::ServerInfoQuery>) {
          ServerInfo info{cfg_.device_name, relay_ ? relay_->server_client() : nullptr,
                          cfg_.app_version.empty() ? std::string("1.1.27") : cfg_.app_version};
          v.reply.send(std::move(info));
        } else if constexpr (std::is_same_v<T, msg::VoiceHost>) {
          std::vector<LinkSnapshot> out;
          for (const auto& [id, e] : links_.entries()) {
            LinkSnapshot snap{id, e.name, e.path, e.link.has_value(), std::nullopt, 0};
            const auto& features = remote_.features(id);
            const auto has = [&](std::string_view w) {
              return std::find(features.begin(), features.end(), w) != features.end();
            };
            if (has("voice_off")) {
              snap.voice = false;
            } else if (has("voice")) {
              snap.voice = true;
            }
            if (e.link) snap.rtt_ms = e.rtt_ms;
            out.push_back(std::move(snap));
          }
          v.reply.send(std::move(out));
        } else if constexpr (std::is_same_v<T, msg::RemoteCall>) {
          const std::string id = v.request.device_id;
          remote_apply(id, remote_.call(std::move(v.request), links_.has(id)));
        } else if constexpr (std::is_same_v<T, msg::RemoteStreamOpen>) {
          // Speaking to a computer that sleeps wakes it first.
          const std::string id = v.request.device_id;
          if (v.request.open.service == "voice.recognize" && links_.has(id) && !links_.linked(id)) {
            wake_apply(wake_.wake(id));
          }
          remote_apply(id, remote_.stream(std::move(v.request), links_.has(id)));
        } else if constexpr (std::is_same_v<T, msg::RemoteFeatures>) {
          const std::string id = v.request.device_id;
          remote_apply(id, remote_.features_query(std::move(v.request), links_.has(id)));
        } else if constexpr (std::is_same_v<T, msg::StreamTimer>) {
          remote_.stream_timer(v);
        } else if constexpr (std::is_same_v<T, msg::RemoteCallDone>) {
          remote_.grace_ended(v);
        } else if constexpr (std::is_same_v<T, msg::HubIdentity>) {
          hub_.identity(std::move(v));
        } else if constexpr (std::is_same_v<T, msg::HubPeerList>) {
          hub_peer_list(v.list);
        } else if constexpr (std::is_same_v<T, msg::HubMessage>) {
          hub_message(v.device_id, std::move(v.envelope));
        } else if constexpr (std::is_same_v<T, msg::SyncGranted>) {
          const std::string id = v.device_id;
          const bool added =
              computer_added(msg::PairingDone{std::move(v.computer), std::move(v.name),
                                              std::move(v.device_id), std::move(v.link)},
                             false);
          if (added) {
            account_owner().joined(id);
            account_publish();
          }
        } else if constexpr (std::is_same_v<T, msg::SyncEnded>) {
          if (account_) account_->join_failed(v.device_id, v.text);
          if (links_.has(v.device_id)) {
            links_.not_paired(v.device_id, v.text);
            peer_list_publish();
          }
        } else {
          // The sessions layer's own commands (background sync,
          // kept store, streams timers, account): nothing for the actor to
          // do beyond handing over.
          log::debug(kTarget, "handed over", {{"tag", static_cast<int>(tag_of<T>)}});
        }
      },
      std::move(m));
}

void ClientActor::on(msg::ResendState) {
  std::vector<std::uint32_t> open;
  for (auto& [n, s] : sessions_.table()) open.push_back(n);
  for (auto n : convo_.view_sessions()) open.push_back(n);
  for (auto n : open) on(msg::CloseSession{n});
  emit_event(event::ServerStatusEv{server_.status()});
  account_resend();
  peer_list_publish();
  wake_apply(wake_.publish_all());
  if (cfg_.forwards) cfg_.forwards->notify();
  convo_apply(convo_.resend());
}

}  // namespace tamba::core::client
