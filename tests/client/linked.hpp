// A client actor started through its handle against a stand-in computer
// on loopback, with the real connect task, handshake and link tasks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "log/temp_dir.hpp"
#include "support/computer.hpp"
#include "tamba-core/engine/client/handle.hpp"
#include "tamba-core/engine/client/tasks.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::client::test {

using namespace std::chrono_literals;

inline std::string device_id_of(const secure::ComputerKey& key) {
  return crypto::key_fingerprint(key.ed25519.value());
}

// Every event that comes on `rx` until `done` holds for those kept in
// `seen` so far; false when 10 s pass first or the channel closes.
template <class F>
bool gather_events(rt::Runtime& runtime, rt::Receiver<ClientEvent>& rx,
                   std::vector<ClientEvent>& seen, F done) {
  return rt::block_on(
      runtime.executor(),
      [](rt::Receiver<ClientEvent>* rx, std::vector<ClientEvent>* seen, F done) -> rt::Task<bool> {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done(*seen)) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) co_return false;
          auto e = co_await rt::timeout(left, rx->recv());
          if (!e.ok() || !e.value()) co_return false;
          seen->push_back(std::move(*e.value()));
        }
        co_return true;
      }(&rx, &seen, std::move(done)));
}

struct Linked {
  tamba::test::TempDir dir;
  rt::Runtime runtime{2, "e2e"};
  rt::Receiver<ClientEvent> events;
  std::optional<ClientHandle> handle;
  crypto::DeviceIdentity identity = crypto::identity_generate();
  std::shared_ptr<SessionsPort> sessions;  // none: the least sessions layer
  // What a test adds to the configuration before the client starts.
  std::function<void(ClientConfig&)> configure;

  // The actor ends once its handle is gone (its event channel closes), and
  // its links after it, before the runtime goes.
  ~Linked() {
    handle.reset();
    (void)first<event::ErrorText>(
        [](const event::ErrorText&) -> std::optional<bool> { return std::nullopt; });
    rt::block_on(runtime.executor(),
                 []() -> rt::Task<> { co_await rt::system_clock().sleep_for(100ms); }());
  }

  // Starts the client with the computer paired as `name`; the computer's
  // device id.
  std::string start(const tamba::testing::StandInComputer& computer, std::string name) {
    start_paired(computer, std::move(name));
    return device_id_of(computer.key());
  }

  // Opens a session on the computer, which makes the client dial it.
  void open_session(const std::string& id) {
    handle->open_session(id, "sess-1", 80, 24, 2, false, false);
  }

  void start_paired(const tamba::testing::StandInComputer& computer, std::string name) {
    i18n::i18n_set_lang(i18n::Lang::en);
    {
      auto db = store::store_open(dir / "main.db");
      store::PeerRow row;
      row.device_id = device_id_of(computer.key());
      row.name = std::move(name);
      row.kind = 1;
      row.keys = crypto::PeerKeys{computer.key().ed25519.value(), computer.key().x25519};
      row.paired_at_ms = 1;
      row.last_addr = "127.0.0.1:" + std::to_string(computer.addr().port);
      ASSERT_TRUE(store::store_upsert_peer(*db, row).ok());
    }
    ClientConfig cfg(identity);
    cfg.db_path = dir / "main.db";
    cfg.device_name = "phone";
    cfg.executor = runtime.executor();
    cfg.sessions = sessions;
    if (configure) configure(cfg);
    task_ports_fill(
        cfg.ports,
        TaskEnv{runtime.executor(), &rt::system_clock(), &rt::system_random(), cfg.identity,
                [](const ConnectJob&) {
                  return connect::Paths{connect::direct_path(rt::system_clock()), {}, {}};
                }});
    auto [etx, erx] = rt::unbounded_channel<ClientEvent>();
    events = std::move(erx);
    auto h = client_start(std::move(cfg), std::move(etx));
    ASSERT_TRUE(h.ok());
    handle = std::move(*h);
  }

  // The first event for which `match` gives a value, within 10 s.
  template <class E, class F>
  auto first(F match) -> decltype(match(std::declval<const E&>())) {
    using R = decltype(match(std::declval<const E&>()));
    return rt::block_on(runtime.executor(),
                        [](rt::Receiver<ClientEvent>* rx, F match) -> rt::Task<R> {
                          const auto deadline = std::chrono::steady_clock::now() + 10s;
                          for (;;) {
                            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now());
                            if (left.count() <= 0) co_return R{};
                            auto e = co_await rt::timeout(left, rx->recv());
                            if (!e.ok() || !e.value()) co_return R{};
                            if (auto* ev = std::get_if<E>(&*e.value())) {
                              if (auto got = match(*ev)) co_return got;
                            }
                          }
                        }(&events, std::move(match)));
  }

  // Every event that comes until `done` holds for those kept so far (or
  // 10 s pass); `seen` keeps them across calls.
  template <class F>
  bool gather(std::vector<ClientEvent>& seen, F done) {
    return gather_events(runtime, events, seen, std::move(done));
  }

  // The first Peers event in which the computer has this status.
  std::optional<PeerStatus> peer_with_status(const std::string& id, std::uint8_t status) {
    return first<event::Peers>([&](const event::Peers& p) -> std::optional<PeerStatus> {
      for (auto& s : p.peers)
        if (s.device_id == id && s.status == status) return s;
      return std::nullopt;
    });
  }

  std::optional<std::string> setting(const std::string& key) {
    auto db = store::store_open(dir / "main.db");
    return db ? store::store_get_setting(*db, key) : std::nullopt;
  }
};

}  // namespace tamba::core::client::test
