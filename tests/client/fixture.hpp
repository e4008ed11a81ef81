// A client actor driven by hand: messages and ticks are handed to it on the
// test's thread, time is a manual clock, and every task it would spawn is
// recorded instead (a scripted link records what the actor queues on it).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/temp_dir.hpp"
#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/engine/client/handle.hpp"

namespace tamba::core::client::test {

using namespace std::chrono_literals;
namespace pb = proto::v1;

struct Recorded {
  std::vector<ConnectJob> connects, directs, p2ps;
  bool hold_attempts = false;  // the recorded connect attempts keep running
  std::vector<std::shared_ptr<void>> held;
  std::vector<LinkStart> links;
  std::vector<std::vector<std::string>> notices;  // direct notice addresses
  std::vector<std::string> relay_timers, check_timers;
  std::vector<std::vector<pb::WakeInterface>> wol;
  bool same_network = false;
  std::vector<std::string> relays_built;
  int controls = 0, reconnects = 0;
  std::vector<std::vector<std::string>> registered;
  std::vector<std::vector<server::LinkEntry>> links_published;
  bool control_runs = false;  // the control connections keep running
};

// The rendezvous service as a record of what was asked of it.
class FakeRelay final : public RelayService {
 public:
  FakeRelay(std::shared_ptr<Recorded> rec, std::string url, rt::Executor ex)
      : rec_(std::move(rec)), url_(std::move(url)), ex_(std::move(ex)) {}
  std::string base_url() const override { return url_; }
  rt::JoinHandle<void> start_control(ActorSender) override {
    ++rec_->controls;
    if (!rec_->control_runs) return {};
    // Runs until this relay is dropped.
    auto [tx, rx] = rt::oneshot<int>();
    stop_ = std::move(tx);
    return rt::spawn(ex_, [](rt::OneshotReceiver<int> r) -> rt::Task<> {
      (void)co_await r.recv();
    }(std::move(rx)));
  }
  void wake() override {}
  void reconnect() override { ++rec_->reconnects; }
  void set_offline(bool) override {}
  std::uint64_t last_heard_ms() const override { return 0; }
  void publish_links(std::vector<server::LinkEntry> links) override {
    rec_->links_published.push_back(std::move(links));
  }
  void register_pairings(std::vector<std::string> ids) override {
    rec_->registered.push_back(std::move(ids));
  }
  void unpair_notice(std::string) override {}
  void push_register(std::string, std::string) override {}

 private:
  std::shared_ptr<Recorded> rec_;
  std::string url_;
  rt::Executor ex_;
  std::optional<rt::OneshotSender<int>> stop_;
};

class ActorTest : public ::testing::Test {
 protected:
  void make(bool desktop = false) {
    auto db = store::store_open(dir_ / "main.db");
    ASSERT_TRUE(db.ok());
    auto [etx, erx] = rt::unbounded_channel<ClientEvent>();
    events_ = std::move(erx);
    auto [tx, rx] = rt::unbounded_channel<ClientMsg>();
    self_ = tx;
    inbox_ = std::move(rx);
    ClientConfig cfg(own_);
    cfg.device_name = "phone";
    cfg.clock = &clock_;
    cfg.random = &random_;
    cfg.executor = rt_.executor();
    cfg.desktop = desktop;
    cfg.ports = ports();
    cfg.sessions = sessions_;
    if (desktop) cfg.ports.hub = hub_tx_;
    configure(cfg);
    actor_ = std::make_unique<ClientActor>(std::move(cfg), std::move(*db), std::move(etx),
                                           tx.downgrade());
    actor_->start();
    drain();
  }

  // What a suite adds to the configuration before the actor is built.
  virtual void configure(ClientConfig& cfg) { (void)cfg; }

  ClientPorts ports() {
    ClientPorts p;
    auto rec = rec_;
    // A recorded attempt has ended unless a test keeps its token.
    p.connect = [rec](ConnectJob j, ActorSender) {
      if (rec->hold_attempts) rec->held.push_back(j.attempt);
      j.attempt.reset();
      rec->connects.push_back(std::move(j));
    };
    p.direct_attempt = [rec](ConnectJob j, ActorSender) { rec->directs.push_back(std::move(j)); };
    p.p2p_attempt = [rec](ConnectJob j, ActorSender) { rec->p2ps.push_back(std::move(j)); };
    p.link_driver = [rec](LinkStart s) { rec->links.push_back(std::move(s)); };
    p.relay_pick_timer = [rec](std::string id, std::uint64_t, ActorSender) {
      rec->relay_timers.push_back(id);
    };
    p.link_check_timer = [rec](std::string id, std::uint64_t, ActorSender) {
      rec->check_timers.push_back(id);
    };
    p.direct_notice = [rec](std::vector<std::string> a, crypto::PeerKeys, Envelope) {
      rec->notices.push_back(std::move(a));
    };
    p.relay_service = [rec, ex = executor()](std::string url,
                                             std::string) -> std::shared_ptr<RelayService> {
      rec->relays_built.push_back(url);
      return std::make_shared<FakeRelay>(rec, url, ex);
    };
    p.wol_send = [rec](std::vector<pb::WakeInterface> t) { rec->wol.push_back(std::move(t)); };
    p.wol_same_network = [rec](const std::vector<pb::WakeInterface>&) { return rec->same_network; };
    return p;
  }

  // A paired computer in the store (before make()) with its own identity.
  std::string pair_computer(const std::string& name, std::int64_t paired_at_ms,
                            std::string last_addr = "") {
    auto db = store::store_open(dir_ / "main.db");
    computers_.push_back(crypto::identity_generate());
    store::PeerRow row;
    row.device_id = crypto::identity_device_id(computers_.back());
    row.name = name;
    row.kind = 1;
    row.keys = crypto::identity_public_keys(computers_.back());
    row.paired_at_ms = paired_at_ms;
    row.last_addr = std::move(last_addr);
    EXPECT_TRUE(store::store_upsert_peer(*db, row).ok());
    return row.device_id;
  }

  static std::shared_ptr<NewLink> new_link(std::string route,
                                           std::string addr = "192.168.1.5:47821",
                                           bool pick = false) {
    auto l = std::make_shared<NewLink>();
    l->route = std::move(route);
    l->address = std::move(addr);
    l->relay_pick = pick;
    l->hello.features = {"files"};
    return l;
  }

  // Brings a link up and returns the epoch of the computer's newest link.
  std::uint64_t link(const std::string& id, std::string route = "lan") {
    actor_->handle(msg::LinkReady{id, new_link(std::move(route))});
    return epoch_of(id);
  }
  // The epoch the newest link driver of the computer was started with.
  std::uint64_t epoch_of(const std::string& id) const {
    for (auto l = rec_->links.rbegin(); l != rec_->links.rend(); ++l)
      if (l->device_id == id) return l->epoch;
    ADD_FAILURE() << "no link of " << id;
    return 0;
  }
  // The computer as the engine's last peer list showed it.
  PeerStatus shown(const std::string& id) {
    drain();
    const auto lists = events<event::Peers>();
    for (auto l = lists.rbegin(); l != lists.rend(); ++l)
      for (const auto& p : l->peers)
        if (p.device_id == id) return p;
    ADD_FAILURE() << "no peer list shows " << id;
    return {};
  }
  // Whether the computer's link of `epoch` (0: any) is its live one: a
  // restore request goes out on it (and is taken off again) instead of
  // being answered "unreachable". A hub link, which is not recorded, only
  // takes the request.
  bool linked_now(const std::string& id, std::uint64_t epoch = 0) {
    const auto before = events<event::RestoreResult>().size();
    handle(msg::RestoreSessions{id, {}, false});
    if (events<event::RestoreResult>().size() != before) return false;
    bool recorded = false;
    for (auto& l : rec_->links) {
      if (l.device_id != id) continue;
      recorded = true;
      if (epoch != 0 && l.epoch != epoch) continue;
      while (auto e = l.inputs.main.try_recv())
        if (e->body.restore_sessions()) return true;
    }
    return !recorded;
  }
  // How long after a failed attempt the next one starts, on the clock in
  // steps of `step`; none within `limit`.
  std::optional<rt::Clock::Duration> retry_after_failure(const std::string& id,
                                                         rt::Clock::Duration step,
                                                         rt::Clock::Duration limit) {
    handle(msg::ConnectFailed{id, "no", "", -1, false, 0});
    const auto before = rec_->connects.size();
    const auto start = clock_.now();
    while (clock_.now() - start < limit) {
      tick(step);
      if (rec_->connects.size() > before) return clock_.now() - start;
    }
    return std::nullopt;
  }

  // The computer tells its one network interface (en0, 192.168.1.5/24) over
  // the link of `epoch`.
  void tell_wake_info(const std::string& id, std::uint64_t epoch) {
    pb::WakeInfo info;
    pb::WakeInterface itf;
    itf.name = "en0";
    itf.mac = proto::Bytes::copy(std::string_view("\x01\x02\x03\x04\x05\x06", 6));
    itf.ipv4 = "192.168.1.5";
    itf.prefix = 24;
    info.interfaces.push_back(itf);
    Envelope env;
    env.body.set_wake_info(info);
    actor_->handle(msg::PeerMessage{id, env, epoch});
  }

  // The service status the engine told last.
  ServerStatus told_status() {
    drain();
    const auto told = events<event::ServerStatusEv>();
    if (told.empty()) {
      ADD_FAILURE() << "no server status told";
      return {};
    }
    return told.back().status;
  }

  // What the actor queued on the links of the computer.
  std::vector<Envelope> sent(const std::string& id) {
    std::vector<Envelope> out = std::move(peeked_[id]);
    peeked_.erase(id);
    for (auto& l : rec_->links) {
      if (l.device_id != id) continue;
      while (auto e = l.inputs.main.try_recv()) out.push_back(std::move(*e));
    }
    return out;
  }

  // The same, left for the next sent().
  const std::vector<Envelope>& peek(const std::string& id) {
    auto out = sent(id);
    return peeked_[id] = std::move(out);
  }

  template <class E>
  std::vector<E> events() {
    std::vector<E> out;
    for (auto& e : seen_) {
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    }
    return out;
  }
  void drain() {
    while (auto e = events_.try_recv()) seen_.push_back(std::move(*e));
  }
  void clear_events() {
    drain();
    seen_.clear();
  }
  void tick(rt::Clock::Duration d = kTick) {
    clock_.advance(d);
    actor_->housekeeping();
    drain();
  }
  void handle(ClientMsg m) {
    actor_->handle(std::move(m));
    drain();
  }
  // Hands the actor what its own tasks posted on its command channel (they
  // run on the runtime) until `done` holds or `limit` has passed.
  bool pump_inbox(
      std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto m = inbox_.try_recv()) handle(std::move(*m));
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Opens a session so the computer is wanted.
  void want(const std::string& id, std::uint32_t session = 1) {
    handle(msg::OpenSession{id, "s" + std::to_string(session), 2, session, 80, 24, false, false});
  }

  rt::Runtime rt_{1, "client-test"};
  tamba::test::TempDir dir_;
  rt::ManualClock clock_;
  rt::SeededRandom random_{7};
  crypto::DeviceIdentity own_ = crypto::identity_generate();
  std::vector<crypto::DeviceIdentity> computers_;
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
  std::shared_ptr<SessionsPort> sessions_;  // none: the least sessions layer
  rt::BoundedSender<client_hub::HubRequest> hub_tx_;
  rt::Receiver<client_hub::HubRequest> hub_rx_;
  ActorSender self_;
  rt::Receiver<ClientMsg> inbox_;
  rt::Receiver<ClientEvent> events_;
  std::vector<ClientEvent> seen_;
  std::map<std::string, std::vector<Envelope>> peeked_;
  std::unique_ptr<ClientActor> actor_;

 public:
  rt::Executor executor() { return rt_.executor(); }
  ActorTest() {
    i18n::i18n_set_lang(i18n::Lang::en);
    auto [tx, rx] = client_hub::hub_request_channel();
    hub_tx_ = std::move(tx);
    hub_rx_ = std::move(rx);
  }
};

}  // namespace tamba::core::client::test
