// A client started through its handle with the running ports against the
// stand-in rendezvous service on loopback, and what its tests share: the
// paired computers' rows, the service's recorded requests, its greeting.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/temp_dir.hpp"
#include "server/service_fixture.hpp"
#include "support/computer.hpp"
#include "tamba-core/engine/client/handle.hpp"
#include "tamba-core/engine/client/live_ports.hpp"

namespace tamba::core::client::test {

using namespace std::chrono_literals;

// A paired computer of fresh keys.
inline store::PeerRow computer_row(std::string name) {
  const auto id = crypto::identity_generate();
  store::PeerRow row;
  row.keys = crypto::identity_public_keys(id);
  row.device_id = crypto::key_fingerprint(row.keys.ed25519);
  row.name = std::move(name);
  row.kind = 1;
  row.paired_at_ms = 1;
  return row;
}

// The stand-in computer, paired, with no address known for it.
inline store::PeerRow computer_row(const tamba::testing::StandInComputer& computer,
                                   std::string name) {
  store::PeerRow row = computer_row(std::move(name));
  row.keys = crypto::PeerKeys{computer.key().ed25519.value(), computer.key().x25519};
  row.device_id = crypto::key_fingerprint(row.keys.ed25519);
  return row;
}

struct Running {
  tamba::test::TempDir dir;
  rt::Runtime runtime{2, "live"};
  rt::Receiver<ClientEvent> events;
  std::optional<ClientHandle> handle;
  std::vector<store::PeerRow> computers{computer_row("desk"), computer_row("attic")};

  // `p2p`: the QUIC endpoint's layer options; none: no endpoint. `clock`:
  // the engine's and its ports' clock (none: the system's); `configure`
  // changes the configuration last, its ports filled.
  explicit Running(const server::testing::Service& service, std::vector<store::PeerRow> rows = {},
                   std::optional<p2p::P2pOptions> p2p = std::nullopt, rt::Clock* clock = nullptr,
                   const std::function<void(ClientConfig&)>& configure = {}) {
    if (!rows.empty()) computers = std::move(rows);
    {
      auto db = store::store_open(dir / "main.db");
      for (auto& row : computers) EXPECT_TRUE(store::store_upsert_peer(*db, row).ok());
    }
    ClientConfig cfg(crypto::identity_generate());
    cfg.db_path = dir / "main.db";
    cfg.device_name = "phone";
    cfg.executor = runtime.executor();
    cfg.server_url = service.base();
    if (clock) cfg.clock = clock;
    auto [tx, rx] = rt::unbounded_channel<ClientEvent>();
    events = std::move(rx);
    LiveOptions options;
    options.trusted_roots_pem = service.pem();
    options.lan_interfaces = [] { return std::optional<std::vector<lan_sweep::IfAddr>>{}; };
    options.p2p = std::move(p2p);
    live_ports_fill(cfg, tx, std::move(options));
    if (configure) configure(cfg);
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

  // Whether the event channel closed within `limit` (events are dropped).
  bool ended(std::chrono::milliseconds limit) {
    return rt::block_on(
        runtime.executor(),
        [](rt::Receiver<ClientEvent>* rx, std::chrono::milliseconds limit) -> rt::Task<bool> {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) co_return false;
            auto e = co_await rt::timeout(left, rx->recv());
            if (!e.ok()) co_return false;
            if (!e.value()) co_return true;
          }
        }(&events, limit));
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

// The recorded requests of `call` ("METHOD path"), once `n` have come or
// `limit` has passed.
inline std::vector<boost::json::object> wait_for(server::testing::Service& service,
                                                 std::string_view call, std::size_t n,
                                                 std::chrono::milliseconds limit = 10s) {
  std::vector<boost::json::object> out;
  for (auto i = limit / 25ms; i > 0; --i, std::this_thread::sleep_for(25ms)) {
    out.clear();
    for (const auto& r : service.requests()) {
      const auto& o = r.as_object();
      if (std::string(o.at("method").as_string()) + " " + std::string(o.at("path").as_string()) ==
          call) {
        out.push_back(boost::json::parse(o.at("body").as_string()).as_object());
      }
    }
    if (out.size() >= n) break;
  }
  return out;
}

// Says hello on the control connection until the client is connected;
// `endpoints` are the computers' QUIC addresses that come with it.
inline bool greet(server::testing::Service& service, Running& client,
                  boost::json::array online = {}, boost::json::array endpoints = {}) {
  boost::json::object hello{{"t", "hello"}, {"online_peers", online}};
  if (!endpoints.empty()) hello["iroh_peers"] = endpoints;
  for (int i = 0; i < 50; ++i) {
    service.admin("POST", "/__control", hello);
    if (client.connected(200ms)) return true;
  }
  return false;
}

}  // namespace tamba::core::client::test
