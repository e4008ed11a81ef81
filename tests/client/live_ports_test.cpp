// The running client's ports against the stand-in rendezvous service on
// loopback: the control connection brings the service's greeting, every
// paired computer is registered (one failing request does not stop the
// next), and the push token and the unpair notice reach the service signed.
#include <gtest/gtest.h>

#include <thread>

#include "log/temp_dir.hpp"
#include "server/service_fixture.hpp"
#include "support/computer.hpp"
#include "tamba-core/client/handle.hpp"
#include "tamba-core/client/live_ports.hpp"
#include "tamba-core/secure/unpair.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

PeerRow computer_row(std::string name) {
  const auto id = crypto::identity_generate();
  PeerRow row;
  row.keys = crypto::identity_public_keys(id);
  row.device_id = crypto::key_fingerprint(row.keys.ed25519);
  row.name = std::move(name);
  row.kind = 1;
  row.paired_at_ms = 1;
  return row;
}

struct Running {
  tamba::test::TempDir dir;
  rt::Runtime runtime{2, "live"};
  rt::Receiver<ClientEvent> events;
  std::optional<ClientHandle> handle;
  std::vector<PeerRow> computers{computer_row("desk"), computer_row("attic")};

  explicit Running(const server::testing::Service& service, std::vector<PeerRow> rows = {}) {
    if (!rows.empty()) computers = std::move(rows);
    {
      auto db = store_open(dir / "main.db");
      for (auto& row : computers) EXPECT_TRUE(store_upsert_peer(*db, row).ok());
    }
    ClientConfig cfg(crypto::identity_generate());
    cfg.db_path = dir / "main.db";
    cfg.device_name = "phone";
    cfg.executor = runtime.executor();
    cfg.server_url = service.base();
    auto [tx, rx] = rt::unbounded_channel<ClientEvent>();
    events = std::move(rx);
    LiveOptions options;
    options.trusted_roots_pem = service.pem();
    options.lan_interfaces = [] { return std::optional<std::vector<lan_sweep::IfAddr>>{}; };
    options.p2p.reset();
    live_ports_fill(cfg, tx, std::move(options));
    auto h = client_start(std::move(cfg), std::move(tx));
    EXPECT_TRUE(h.ok());
    if (h) handle = std::move(*h);
  }
  // The actor ends once its handle is gone (its event channel closes), and
  // its links and their tasks after it, before the runtime goes.
  ~Running() {
    handle.reset();
    rt::block_on(runtime.executor(), [](rt::Receiver<ClientEvent>* rx) -> rt::Task<> {
      for (;;) {
        auto e = co_await rt::timeout(10s, rx->recv());
        if (!e.ok() || !e.value()) co_return;
      }
    }(&events));
    rt::block_on(runtime.executor(),
                 []() -> rt::Task<> { co_await rt::system_clock().sleep_for(100ms); }());
  }

  // The first Peers event for which `match` holds, within 10 s.
  template <class F>
  std::optional<PeerStatus> peer_where(F match) {
    return rt::block_on(
        runtime.executor(),
        [](rt::Receiver<ClientEvent>* rx, F match) -> rt::Task<std::optional<PeerStatus>> {
          for (;;) {
            auto e = co_await rt::timeout(10s, rx->recv());
            if (!e.ok() || !e.value()) co_return std::nullopt;
            if (auto* p = std::get_if<event::Peers>(&*e.value()))
              for (auto& s : p->peers)
                if (match(s)) co_return s;
          }
        }(&events, std::move(match)));
  }

  // Whether the service's greeting made the client connected within `limit`.
  bool connected(std::chrono::milliseconds limit) {
    return rt::block_on(
        runtime.executor(),
        [](rt::Receiver<ClientEvent>* rx, std::chrono::milliseconds limit) -> rt::Task<bool> {
          for (;;) {
            auto e = co_await rt::timeout(limit, rx->recv());
            if (!e.ok() || !e.value()) co_return false;
            if (auto* s = std::get_if<event::ServerStatusEv>(&*e.value())) {
              if (s->status.connected) co_return true;
            }
            if (auto* t = std::get_if<event::ErrorText>(&*e.value())) ADD_FAILURE() << t->text;
          }
        }(&events, limit));
  }
};

// The recorded requests of `call` ("METHOD path"), once `n` have come.
std::vector<json::object> wait_for(server::testing::Service& service, std::string_view call,
                                   std::size_t n) {
  std::vector<json::object> out;
  for (int i = 0; i < 400; ++i, std::this_thread::sleep_for(25ms)) {
    out.clear();
    for (const auto& r : service.requests()) {
      const auto& o = r.as_object();
      if (std::string(o.at("method").as_string()) + " " + std::string(o.at("path").as_string()) ==
          call) {
        out.push_back(json::parse(o.at("body").as_string()).as_object());
      }
    }
    if (out.size() >= n) break;
  }
  return out;
}

// Says hello on the control connection until the client is connected.
bool greet(server::testing::Service& service, Running& client, json::array online = {}) {
  for (int i = 0; i < 50; ++i) {
    service.admin("POST", "/__control", json::object{{"t", "hello"}, {"online_peers", online}});
    if (client.connected(200ms)) return true;
  }
  return false;
}

TEST(LivePorts, ControlGreetingRegistersEveryComputerAndRequestsReachTheService) {
  server::testing::Service service;
  service.script({{"method", "POST"}, {"path", "/v1/pairings"}, {"status", 500}});
  Running client(service);
  ASSERT_TRUE(greet(service, client));

  // The first registration fails; the second is still sent.
  const auto registered = wait_for(service, "POST /v1/pairings", 2);
  ASSERT_EQ(registered.size(), 2u);
  std::set<std::string> ids;
  for (auto& r : registered) ids.insert(std::string(r.at("peer_id").as_string()));
  EXPECT_EQ(ids,
            (std::set<std::string>{client.computers[0].device_id, client.computers[1].device_id}));

  client.handle->send(msg::SetPushToken{"fcm", "token-1"});
  const auto push = wait_for(service, "POST /v1/push/token", 1);
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].at("provider"), "fcm");
  EXPECT_EQ(push[0].at("token"), "token-1");

  client.handle->send(msg::Unpair{client.computers[1].device_id});
  const auto gone = wait_for(service, "DELETE /v1/pairings", 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].at("peer_id").as_string(), client.computers[1].device_id);
  ASSERT_TRUE(gone[0].at("ts").is_int64());
  EXPECT_GT(gone[0].at("ts").as_int64(), 0);
  // The service checked the proof against this device's registered key.
  EXPECT_EQ(service.admin("GET", "/__stats").at("unpaired"),
            (json::array{json::value(client.computers[1].device_id)}));
}

// A computer with no address the device knows is reached through the relay
// the service names, once the service says it is online.
TEST(LivePorts, AComputerOnlineAtTheServiceIsLinkedThroughTheRelay) {
  server::testing::Service service;
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk"});
  PeerRow row;
  row.keys = crypto::PeerKeys{computer.key().ed25519.value(), computer.key().x25519};
  row.device_id = crypto::key_fingerprint(row.keys.ed25519);
  row.name = "desk";
  row.kind = 1;
  row.paired_at_ms = 1;
  service.config({{"computers", json::object{{row.device_id, computer.addr().port}}}});
  Running client(service, {row});
  client.handle->send(msg::WatchSessions{1});
  ASSERT_TRUE(greet(service, client, json::array{json::value(row.device_id)}));
  auto linked = client.peer_where(
      [&](const PeerStatus& p) { return p.device_id == row.device_id && p.status == 2; });
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, "relay");
  EXPECT_FALSE(wait_for(service, "POST /v1/connect", 1).empty());
}

TEST(LivePorts, NoRelayPickOnTheServiceIsNothing) {
  server::testing::Service service;
  service.script({{"method", "POST"}, {"path", "/v1/relays/pick"}, {"status", 405}});
  auto client = server::ServerClient::create(service.base(), "", crypto::identity_generate(), 2, {},
                                             service.options(&rt::system_clock()));
  auto none = server::testing::run(server_relay_pick(client, "abc"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  service.script({{"method", "POST"},
                  {"path", "/v1/relays/pick"},
                  {"json", {{"relay", "wss://r.example/v1/relay"}, {"provisional", true}}}});
  auto pick = server::testing::run(server_relay_pick(client, "abc"));
  ASSERT_TRUE(pick.ok());
  ASSERT_TRUE(*pick);
  EXPECT_EQ((*pick)->relay, "wss://r.example/v1/relay");
  EXPECT_TRUE((*pick)->provisional);
}

}  // namespace
}  // namespace tamba::core::client
