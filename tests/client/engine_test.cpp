// What a computer says on its link's own stream, and the duties around it,
// through the engine: the real connect task and link against the stand-in
// computer on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/linked.hpp"
#include "client/running.hpp"
#include "support/log_capture.hpp"
#include "tamba-core/engine/client/live_sessions.hpp"
#include "tamba-core/engine/client_account/account_owner.hpp"
#include "tamba-core/engine/client_account/account_request.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using test::device_id_of;
using test::Linked;

using tamba::testing::LogCapture;

template <class E, class F>
const E* find(const std::vector<ClientEvent>& seen, F match) {
  for (const auto& e : seen)
    if (const auto* ev = std::get_if<E>(&e); ev && match(*ev)) return ev;
  return nullptr;
}

bool linked(const std::vector<ClientEvent>& seen, const std::string& id) {
  return find<event::Peers>(seen, [&](const event::Peers& p) {
    return std::any_of(p.peers.begin(), p.peers.end(),
                       [&](const PeerStatus& s) { return s.device_id == id && s.status == 2; });
  });
}

TEST(EngineStreamZero, EveryBodyBecomesItsEventOrLogLine) {
  ASSERT_TRUE(LogCapture::start());
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk", "--rename",
                                            "desk two", "--announce",
                                            "hello,error,update_progress,wake_result"});
  Linked client;
  const auto id = client.start(computer, "desk");
  proto::v1::Spawn spawn;
  spawn.cwd = "/tmp";
  // A spawn waits for the link it asks for.
  client.handle->send(msg::SpawnTerminal{id, spawn});
  std::vector<ClientEvent> seen;
  ASSERT_TRUE(client.gather(seen, [&](const auto& s) { return linked(s, id); }));
  client.handle->send(msg::RestoreSessions{id, {"s1", "s2"}, false});
  client.handle->send(msg::SpawnOptions{id});

  auto spawned = [&](const auto& s) {
    return find<event::SpawnResult>(s, [&](const event::SpawnResult& r) {
      return r.device_id == id && r.session_id == "spawned-1" && r.code.empty();
    });
  };
  auto restored = [&](const auto& s) {
    return find<event::RestoreResult>(s, [&](const event::RestoreResult& r) {
      return r.device_id == id && r.started == std::vector<std::string>{"s1", "s2"};
    });
  };
  auto options = [&](const auto& s) {
    return find<event::SpawnOptionsEv>(s, [&](const event::SpawnOptionsEv& o) {
      return o.device_id == id && o.options.allowed && o.options.default_cwd == "/home";
    });
  };
  auto progress = [&](const auto& s) {
    return find<event::UpdateProgressEv>(s, [&](const event::UpdateProgressEv& u) {
      return u.device_id == id && u.progress.device_id == id && u.progress.phase == "download" &&
             u.progress.received == 5 && u.progress.total == 10;
    });
  };
  auto error = [&](const auto& s) {
    return find<event::ErrorText>(
        s, [&](const event::ErrorText& e) { return e.device_id == id && e.text == "disk full"; });
  };
  // The whole greeting: name, version and features.
  auto greeted = [&](const auto& s) {
    return find<event::Peers>(s, [&](const event::Peers& p) {
      return std::any_of(p.peers.begin(), p.peers.end(), [&](const PeerStatus& st) {
        return st.device_id == id && st.name == "desk two" && st.app_version == "9.9.9" &&
               std::count(st.features.begin(), st.features.end(), "notes") == 1;
      });
    });
  };
  EXPECT_TRUE(client.gather(seen, [&](const auto& s) {
    return spawned(s) && restored(s) && options(s) && progress(s) && error(s) && greeted(s);
  }));
  EXPECT_TRUE(spawned(seen));
  EXPECT_TRUE(restored(seen));
  EXPECT_TRUE(options(seen));
  EXPECT_TRUE(progress(seen));
  EXPECT_TRUE(error(seen));
  EXPECT_TRUE(greeted(seen));
  const auto wake = LogCapture::find("wake request answered");
  ASSERT_FALSE(wake.empty());
  EXPECT_NE(wake.find(id), std::string::npos) << wake;
  EXPECT_NE(wake.find("sent=2"), std::string::npos) << wake;
  // The version stays for the next start.
  auto db = store::store_open(client.dir / "main.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(store::store_peer_app_version(*db, id), "9.9.9");
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// Each change drops a link that is not over QUIC and redials; the changes
// that follow while that attempt runs start no other one.
TEST(EngineNetwork, ABurstOfChangesMakesOneAttemptPerComputer) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  ASSERT_TRUE(client.peer_with_status(id, 2).has_value());
  ASSERT_FALSE(computer.until("OPEN mode=C", nullptr, 5s).empty());
  for (int i = 0; i < 300; ++i) client.handle->send(msg::NetworkChanged{});
  ASSERT_TRUE(client.peer_with_status(id, 2).has_value());
  std::vector<std::string> seen;
  (void)computer.until("NOTHING", &seen, 1500ms);
  EXPECT_EQ(count_prefix(seen, "OPEN mode=C"), 1u);
}

// A second core_events listener learns the computers' sessions from what
// the engine kept, without waiting for the next change.
TEST(EngineResend, RepublishesTheKeptSessionLists) {
  tamba::testing::StandInComputer computer(
      {"--link", "--result", "1", "--name", "desk", "--shell"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.handle->send(msg::WatchSessions{1});
  auto listed = [&](const std::vector<ClientEvent>& s) {
    return find<event::SessionListEv>(
        s, [&](const event::SessionListEv& l) { return l.device_id == id && !l.sessions.empty(); });
  };
  std::vector<ClientEvent> first;
  ASSERT_TRUE(client.gather(first, listed));
  const auto sessions = listed(first)->sessions;
  client.handle->resend_state();
  std::vector<ClientEvent> again;
  ASSERT_TRUE(client.gather(again, listed));
  EXPECT_EQ(listed(again)->sessions, sessions);
}

// Unpairing records the removal for the account's other devices before
// the Unpair leaves.
TEST(EngineUnpair, RecordsTheRemovalForTheAccountSync) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  ASSERT_TRUE(client.peer_with_status(id, 2).has_value());
  client.handle->unpair(id);
  ASSERT_FALSE(computer.until("UNPAIR ", nullptr, 5s).empty());
  const auto removed = client.setting("sync_removed");
  ASSERT_TRUE(removed.has_value());
  EXPECT_NE(removed->find(id), std::string::npos) << *removed;
}

PairRequest code_pairing(const tamba::testing::StandInComputer& computer) {
  PairRequest r;
  r.kind = PairRequest::Kind::code;
  r.text = "123456";
  r.addr = computer.addr().to_string();
  return r;
}

// The pairing's own link stays as the computer's first: the computer shows
// online at once and no second connection is made.
TEST(EnginePairing, KeepsItsLinkAsTheFirstAndPublishesTheComputer) {
  server::testing::Service service;
  tamba::testing::StandInComputer computer(
      {"--link", "--code", "123456", "--verdicts", "1", "--name", "desk"});
  test::Running client(service);
  const auto id = device_id_of(computer.key());
  client.handle->send(msg::Pair{code_pairing(computer)});
  auto online = client.peer_where(
      [&](const PeerStatus& p) { return p.device_id == id && p.status == 2 && p.name == "desk"; });
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->path, "lan");
  std::vector<std::string> seen;
  EXPECT_FALSE(computer.until("ENVELOPE stream=0 body=resume", &seen, 5s).empty());
  (void)computer.until("NOTHING", &seen, 500ms);
  EXPECT_EQ(count_prefix(seen, "OPEN mode="), 1u);
}

// A computer that could not be stored is not shown as paired: the pairing
// ends failed with the store's reason, and the computer hears nothing more.
TEST(EnginePairing, AComputerThatCouldNotBeStoredFailsThePairing) {
  server::testing::Service service;
  tamba::testing::StandInComputer computer(
      {"--link", "--code", "123456", "--verdicts", "1", "--name", "desk"});
  test::Running client(service);
  {
    auto db = store::store_open(client.dir / "main.db");
    ASSERT_TRUE(db.ok());
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(db->exec(std::string("CREATE TRIGGER full_") + when + " BEFORE " + when +
                           " ON peers BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                      .ok());
    }
  }
  const auto id = device_id_of(computer.key());
  client.handle->send(msg::Pair{code_pairing(computer)});
  std::vector<ClientEvent> seen;
  auto failed = [](const std::vector<ClientEvent>& s) {
    return find<event::PairingState>(
        s, [](const event::PairingState& p) { return p.state == 4 && p.first == "local_io"; });
  };
  ASSERT_TRUE(test::gather_events(client.runtime, client.events, seen, failed));
  EXPECT_NE(failed(seen)->second.find("full"), std::string::npos) << failed(seen)->second;
  EXPECT_FALSE(find<event::Peers>(seen, [&](const event::Peers& p) {
    return std::any_of(p.peers.begin(), p.peers.end(),
                       [&](const PeerStatus& s) { return s.device_id == id; });
  }));
  std::vector<std::string> lines;
  (void)computer.until("TOTAL", &lines, 5s);
  EXPECT_EQ(count_prefix(lines, "ENVELOPE"), 0u);
}

std::uint64_t seq_of(const std::string& line) {
  const auto at = line.find("seq=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 4));
}

// The output the terminal took is acknowledged at the flush that shows it,
// and again once more has come.
TEST(EngineOutput, TheFlushAcknowledgesWhatTheTerminalTook) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--shell"});
  Linked client;
  client.sessions = std::make_shared<LiveSessions>(rt::system_clock(), rt::system_random());
  const auto id = client.start(computer, "desk");
  const std::uint32_t n = client.handle->open_session(id, "s1", 80, 24, 2, true, false);
  const auto first = computer.until("OUTPUTACK session=s1", nullptr, 10s);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(seq_of(first), 0u);
  client.handle->send(msg::SendText{"echo acknowledged", n, true});
  std::uint64_t later = 0;
  for (int i = 0; i < 20 && later <= seq_of(first); ++i) {
    const auto line = computer.until("OUTPUTACK session=s1", nullptr, 5s);
    if (line.empty()) break;
    later = seq_of(line);
  }
  EXPECT_GT(later, seq_of(first));
}

// The control connection's account steps are applied as they come: a
// denial shows at once, and a sign-out by the service clears it.
TEST(EngineAccount, TheControlConnectionsStepsApplyAsTheyArrive) {
  server::testing::Service service;
  test::Running client(service);
  ASSERT_TRUE(test::greet(service, client));
  auto state_is = [](std::string want) {
    return [want](const std::vector<ClientEvent>& s) {
      return find<event::AccountState>(
          s, [&](const event::AccountState& a) { return a.status.sync_state == want; });
    };
  };
  std::vector<ClientEvent> seen;
  service.admin("POST", "/__control", boost::json::object{{"t", "key_denied"}});
  ASSERT_TRUE(test::gather_events(client.runtime, client.events, seen, state_is("denied")));
  seen.clear();
  service.admin("POST", "/__control", boost::json::object{{"t", "signed_out"}});
  EXPECT_TRUE(test::gather_events(client.runtime, client.events, seen, state_is("")));
}

// The account's first device beside the engine: it makes the sync key,
// knows the computers and approves the engine's device.
struct FirstDevice {
  FirstDevice(server::testing::Service& service, std::vector<store::PeerRow> rows)
      : store(store::store_open(dir.path() / "main.db").value()),
        owner(store, identity,
              server::ServerClient::create(service.base(), "", identity, 1, {},
                                           service.options(&rt::system_clock())),
              "laptop", inbox.first) {
    for (auto& row : rows) EXPECT_TRUE(store::store_upsert_peer(store, row).ok());
  }
  // Handles results until none has come for a while.
  void settle() {
    for (auto quiet = 0ms; quiet < 500ms; quiet += 10ms) {
      if (auto r = inbox.second.try_recv()) {
        owner.handle(std::move(*r));
        quiet = 0ms;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  std::pair<rt::Sender<client_account::AccountResult>, rt::Receiver<client_account::AccountResult>>
      inbox = rt::unbounded_channel<client_account::AccountResult>();
  tamba::test::TempDir dir;
  store::sql::Db store;
  crypto::DeviceIdentity identity = crypto::identity_generate();
  client_account::AccountOwner owner;
};

// A key grant over the control connection brings the account's computers:
// the one this device can reach is joined and shown online on the link the
// join made, the other shows why it could not be joined; the user asks for
// no refresh.
TEST(EngineAccount, AGrantJoinsTheAccountsComputersOnTheirOwnLinks) {
  i18n::i18n_set_lang(i18n::Lang::en);
  server::testing::Service service;
  tamba::testing::StandInComputer desk({"--link", "--result", "1", "--name", "desk"});
  store::PeerRow desk_row = test::computer_row(desk, "desk");
  desk_row.last_addr = desk.addr().to_string();
  store::PeerRow attic_row = test::computer_row("attic");
  attic_row.last_addr = "127.0.0.1:9";  // nothing listens
  FirstDevice one(service, {desk_row, attic_row});
  one.owner.login_verify("a@example.com", "424242");
  one.settle();
  ASSERT_EQ(one.owner.status().sync_state, "ready");

  test::Running client(service, {test::computer_row("lamp")});
  ASSERT_TRUE(test::greet(service, client));
  namespace rq = client_account::request;
  client.handle->send(msg::Account{
      std::any(client_account::AccountRequest(rq::LoginVerify{"a@example.com", "424242"}))});
  std::vector<ClientEvent> seen;
  auto account_where = [](std::function<bool(const client_account::AccountStatus&)> match) {
    return [match](const std::vector<ClientEvent>& s) {
      return find<event::AccountState>(
          s, [&](const event::AccountState& a) { return match(a.status); });
    };
  };
  auto waiting = account_where([](const auto& a) { return a.sync_state == "waiting"; });
  ASSERT_TRUE(test::gather_events(client.runtime, client.events, seen, waiting));
  const std::string code = waiting(seen)->status.link_code;
  ASSERT_EQ(code.size(), 16u);
  // The key request goes out beside the status.
  ASSERT_EQ(test::wait_for(service, "POST /v1/sync/key-request", 1).size(), 1u);
  one.owner.refresh();
  one.settle();
  one.owner.approve(code);
  one.settle();
  ASSERT_EQ(one.owner.status().error, "");
  ASSERT_EQ(test::wait_for(service, "POST /v1/sync/key-grant", 1).size(), 1u);
  // The relay node of the fallback is refused: the unreachable one fails at once.
  service.script({{"method", "POST"},
                  {"path", "/v1/connect"},
                  {"status", 409},
                  {"json", {{"error", "offline"}}},
                  {"times", 0}});
  seen.clear();
  service.admin("POST", "/__control", boost::json::object{{"t", "key_grant"}});
  auto status_of = [](const std::vector<ClientEvent>& s,
                      const std::string& id) -> std::optional<PeerStatus> {
    for (auto it = s.rbegin(); it != s.rend(); ++it)
      if (const auto* p = std::get_if<event::Peers>(&*it))
        for (const auto& st : p->peers)
          if (st.device_id == id) return st;
    return std::nullopt;
  };
  auto both = [&](const std::vector<ClientEvent>& s) {
    auto d = status_of(s, desk_row.device_id), a = status_of(s, attic_row.device_id);
    return d && d->status == 2 && a && a->status == 4;
  };
  ASSERT_TRUE(test::gather_events(client.runtime, client.events, seen, both));
  EXPECT_TRUE(account_where([](const auto& a) { return a.sync_state == "ready"; })(seen));
  const auto d = status_of(seen, desk_row.device_id);
  EXPECT_EQ(d->name, "desk");
  EXPECT_EQ(d->path, "lan");
  EXPECT_EQ(status_of(seen, attic_row.device_id)->third, "Can't reach this computer");
  // The join's link is the computer's first: no second connection is made.
  std::vector<std::string> lines;
  EXPECT_FALSE(desk.until("ENVELOPE stream=0 body=resume", &lines, 5s).empty());
  (void)desk.until("NOTHING", &lines, 500ms);
  EXPECT_EQ(count_prefix(lines, "OPEN mode="), 1u);
  EXPECT_EQ(count_prefix(lines, "VOUCHER computer=" + desk_row.device_id), 1u);
}

}  // namespace
}  // namespace tamba::core::client
