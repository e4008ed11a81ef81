// The client actor: one task that owns the paired computers, their links
// and the open sessions. Everything else talks to it with ClientMsg values
// and hears from it through ClientEvent values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamba-core/engine/client/convo_owner.hpp"
#include "tamba-core/engine/client/hub_owner.hpp"
#include "tamba-core/engine/client/link_table.hpp"
#include "tamba-core/engine/client/msg.hpp"
#include "tamba-core/engine/client/ports.hpp"
#include "tamba-core/engine/client/server_control.hpp"
#include "tamba-core/engine/client/sessions.hpp"
#include "tamba-core/engine/client/sessions_port.hpp"
#include "tamba-core/engine/client_account/account_owner.hpp"
#include "tamba-core/engine/retry/schedules.hpp"
#include "tamba-core/engine/wake/book.hpp"
#include "tamba-core/net/mux/mux.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-core/session/forward/table.hpp"
#include "tamba-core/session/history/sync.hpp"
#include "tamba-core/session/lists/lists.hpp"

namespace tamba::core::client {

inline constexpr std::size_t kLinkQueue = 4096;
inline constexpr std::uint64_t kServerQuietMs = 35'000;

struct ClientConfig {
  explicit ClientConfig(crypto::DeviceIdentity own) : identity(std::move(own)) {}

  std::filesystem::path db_path;
  std::optional<std::string> server_url;
  crypto::DeviceIdentity identity;
  std::string device_name;
  std::uint32_t device_kind = 2;
  std::string app_version;
  std::uint32_t network_class = 2;
  bool desktop = false;  // beside a local daemon: computers come through the hub
  rt::Clock* clock = &rt::system_clock();
  rt::Random* random = &rt::system_random();
  rt::Executor executor = rt::core_runtime().executor();
  ClientPorts ports = inert_ports();
  std::shared_ptr<SessionsPort> sessions;  // none: the least sessions layer
  // The conversation cache: client_start opens it in `convo_dir` (the main
  // database's folder when empty) when a key is given; none keeps nothing.
  std::optional<std::vector<std::uint8_t>> convo_key;
  std::filesystem::path convo_dir;
  std::shared_ptr<history::ConvoCacheShared> convo;
  // The live port forwards, shared with the handle and the bridge; none:
  // client_start makes one that tells nobody.
  std::shared_ptr<forward::ForwardTable> forwards;
};

class ClientActor final : public wake::WakeView {
 public:
  // `self` is weak: the actor's own copy must not keep its channel open.
  ClientActor(ClientConfig config, store::sql::Db store, rt::Sender<ClientEvent> events,
              rt::WeakSender<ClientMsg> self);
  ~ClientActor() override;

  // The loop: ends when every command sender is gone.
  static rt::Task<> run(std::unique_ptr<ClientActor> actor, rt::Receiver<ClientMsg> commands);

  void start();              // the steps before the first wait
  void handle(ClientMsg m);  // client_handle_msg
  void housekeeping();       // one 250 ms tick
  void flush_dirty();        // the deadline fired
  std::optional<Instant> next_flush();

  // What the wake book reads.
  std::vector<Peer> link_table() const override;
  bool through_daemon() const override { return cfg_.desktop; }
  bool connecting(const std::string& device_id) const override;
  std::optional<std::string> setting(const std::string& key) override;
  bool same_network(const std::vector<proto::v1::WakeInterface>& target) override;

 private:
  template <class E>
  void emit_event(E e) {
    events_.send(ClientEvent(std::move(e)));
  }
  Instant now() const { return cfg_.clock->now(); }
  ActorSender me() const {
    auto s = self_.upgrade();
    return s ? std::move(*s) : ActorSender{};
  }
  std::uint64_t now_ms() const { return cfg_.clock->now_ms(); }
  std::string own_device_id() const;

  // Peer status and link events.
  void peers_reload_from_store();
  void peer_list_publish();
  void link_up(const std::string& device_id, std::shared_ptr<NewLink> link);
  void link_handover(
      const std::string& device_id);  // what every new link gets (Attach, spawns, ...)
  void link_lost(const std::string& device_id);
  void server_status_set(ServerStatus s) { server_apply(server_.status_set(std::move(s))); }
  void send_to_peer(const std::string& device_id, Envelope env);
  void hello_broadcast(const proto::v1::Hello& hello);
  void peer_renamed(const std::string& device_id, const std::string& name);
  // The computer's Hello: its name, version and features as it now gives them.
  void notice_apply(const std::string& device_id, const proto::v1::Hello& hello);

  // Supervision: the link table decides, the actor does what it asks.
  std::vector<std::string> direct_candidates(const LinkEntry& e) const {
    return links_.direct_candidates(e);
  }
  ConnectJob job_for(const LinkEntry& e) const { return links_.job_for(e); }
  void connect_start(const std::string& device_id) { links_apply(links_.connect_start(device_id)); }
  void schedule_retry(const std::string& device_id) { links_.schedule_retry(device_id); }
  void recheck();
  void network_changed();
  void set_network(bool online);
  void lan_sweep_soon(bool reset) { links_.lan_sweep_soon(reset); }
  void lan_sweep_done(std::vector<std::string> answered) {
    links_apply(links_.lan_sweep_done(std::move(answered)));
  }
  void watch_mode_send(const std::string& device_id);
  // What the link table asked for, done.
  void links_apply(LinksOut out);
  void manual_addrs_set(const std::string& device_id, std::vector<std::string> addrs);
  void convo_housekeeping();  // the cache's, once at start

  // Relay server and control messages.
  void server_url_set(std::string url);
  void push_register();
  void pair_start(PairRequest request);
  void on_server_control(control::ControlEvent ev);
  // What the server control asked for, done.
  void server_apply(ServerOut out);
  void remove_computer(const std::string& device_id, bool unpair_sessions);

  // What the wake book asked for, done.
  void wake_apply(wake::WakeOut out);

  // Hub-backed computers.
  void hub_peer_list(const proto::v1::PeerList& list);
  void hub_computer(const HubRow& row);
  void hub_message(const std::string& device_id, Envelope env);

  // Remote requests: what the owner asked for, done.
  void remote_apply(const std::string& device_id, calls::RemoteOut out);
  void remote_link_dropped(const std::string& device_id);
  // A stream-0 body for the remote owner or the project operations; false
  // for any other.
  bool remote_body_in(const std::string& device_id, const Envelope& env);

  // Account operations.
  client_account::AccountOwner& account_owner();
  client_account::ResultSender account_post(std::uint64_t owner) const;
  void account_publish();
  void account_resend();
  // Computers the account stored or joined: into the link table, those not
  // paired here marked so.
  void account_peers_apply();

  // Arms of handle(), grouped by the variants they take.
  void on(msg::SetNearby m);
  void on(msg::Unpair m);
  void on(msg::WatchSessions m);
  void on(msg::CloseSession m);
  void on(msg::ResendState m);
  void on(msg::LinkReady m);
  void on(msg::RelayPickDue m);
  void on(msg::RouteChanged m);
  void on(msg::LinkCheckDue m);
  void on(msg::LinkDown m);
  void on(msg::LinkHeard m);
  void on(msg::PeerMessage m);
  void on(msg::ConnectFailed m);
  void on(msg::PairingDone m);
  // A paired or synced computer into the store and the link table, its link
  // (when it came with one) its first; false when it could not be stored.
  bool computer_added(msg::PairingDone m, bool pairing);
  void on(msg::SpawnTerminal m);
  void on(msg::RestoreSessions m);
  void on(msg::ProjectOp m);
  void on(msg::SpawnOptions m);
  void on(msg::EditLaunchCommands m);
  void on(msg::HubLost m);
  void on(msg::Account m);
  void on(msg::AccountDone m);
  void on(msg::OpenConversation m);
  void on(msg::AgentOlder m);
  void on(msg::AgentSubscribe m);
  void on(msg::SetBackgroundSync m);
  void on(msg::ClearKept m);
  // What the sessions owner asked for, done.
  void sessions_apply(SessionsOut out);
  bool has_link(const std::string& device_id);  // it has a link now
  void sessions_tick();                         // notices and re-attachments that are due
  // What the conversations owner asked for, done.
  void convo_apply(ConvoOut out);
  // A computer's SessionList or SessionsChanged, to the conversations
  // owner with the computer's open views. False for any other message.
  bool convo_lists_in(const std::string& device_id, const Envelope& env);
  // Agent events that came on an opened session's own stream.
  void convo_session_events(const std::string& device_id, SessionUpdate& u);
  std::uint32_t stream_take();  // the next requester's or conversation view's stream

  ClientConfig cfg_;
  store::sql::Db store_;
  rt::Sender<ClientEvent> events_;
  rt::WeakSender<ClientMsg> self_;
  Sessions sessions_;

  LinkTable links_;       // the paired computers and their supervision
  ServerControl server_;  // the server status and what the control connection means
  std::shared_ptr<RelayService> relay_;
  rt::JoinHandle<void> control_task_;
  rt::JoinHandle<void> pairing_task_;
  HubOwner hub_;  // desktop: the local computer once the hub named it, what the daemon said
  wake::WakeBook wake_;
  // Built on the first account operation, again when the rendezvous client changed.
  std::unique_ptr<client_account::AccountOwner> account_;
  std::shared_ptr<server::ServerClient> account_client_;
  std::size_t account_told_ = 0;   // statuses of the owner already emitted
  std::uint64_t account_gen_ = 0;  // which owner is the current one
  calls::RemoteOwner remote_;
  ConvoOwner convo_;  // conversations, session and project lists, project operations
};

}  // namespace tamba::core::client
