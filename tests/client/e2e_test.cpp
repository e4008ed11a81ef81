// The actor against a stand-in computer on loopback: the real connect
// task, handshake and link tasks; the stand-in prints what it receives.
#include <gtest/gtest.h>

#include "log/temp_dir.hpp"
#include "support/computer.hpp"
#include "tamba-core/client/handle.hpp"
#include "tamba-core/client/tasks.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;

std::string device_id_of(const ComputerKey& key) {
  return crypto::key_fingerprint(key.ed25519.value());
}

struct Linked {
  tamba::test::TempDir dir;
  rt::Runtime runtime{2, "e2e"};
  rt::Receiver<ClientEvent> events;
  std::optional<ClientHandle> handle;

  void start(const tamba::testing::StandInComputer& computer, std::string name) {
    {
      auto db = store_open(dir / "main.db");
      PeerRow row;
      row.device_id = device_id_of(computer.key());
      row.name = std::move(name);
      row.kind = 1;
      row.keys = crypto::PeerKeys{computer.key().ed25519.value(), computer.key().x25519};
      row.paired_at_ms = 1;
      row.last_addr = "127.0.0.1:" + std::to_string(computer.addr().port);
      ASSERT_TRUE(store_upsert_peer(*db, row).ok());
    }
    ClientConfig cfg(crypto::identity_generate());
    cfg.db_path = dir / "main.db";
    cfg.device_name = "phone";
    cfg.executor = runtime.executor();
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

  // The first Peers event in which the computer has this status.
  std::optional<PeerStatus> peer_with_status(const std::string& id, std::uint8_t status) {
    return rt::block_on(runtime.executor(),
                        [](rt::Receiver<ClientEvent>* rx, std::string id,
                           std::uint8_t status) -> rt::Task<std::optional<PeerStatus>> {
                          const auto deadline = std::chrono::steady_clock::now() + 10s;
                          for (;;) {
                            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now());
                            if (left.count() <= 0) co_return std::nullopt;
                            auto e = co_await rt::timeout(left, rx->recv());
                            if (!e.ok() || !e.value()) co_return std::nullopt;
                            if (auto* p = std::get_if<event::Peers>(&*e.value())) {
                              for (auto& s : p->peers) {
                                if (s.device_id == id && s.status == status) co_return s;
                              }
                            }
                          }
                        }(&events, id, status));
  }
};

// The dial waits for the computer's verdict after the handshake; without
// one it gives up after 5 s and no link reaches the actor.
TEST(EndToEnd, LinksOverTcpAsLanAndSendsResumeFirst) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk"});
  Linked client;
  client.start(computer, "desk");
  const auto id = device_id_of(computer.key());
  client.handle->open_session(id, "sess-1", 80, 24, 2, false, false);
  std::vector<std::string> seen;
  auto first = computer.until("ENVELOPE", &seen, 5s);
  std::string lines;
  for (auto& l : seen) lines += l + "\n";
  EXPECT_NE(first.find("body=resume"), std::string::npos) << lines;
  auto attach = computer.until("ENVELOPE", nullptr, 5s);
  EXPECT_NE(attach.find("body=attach"), std::string::npos) << attach;
  auto online = client.peer_with_status(id, 2);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->path, "lan");
  EXPECT_EQ(online->name, "desk");
}

TEST(EndToEnd, NewerProtocolGivesTheMismatchStatus) {
  tamba::testing::StandInComputer computer({"--link", "--protocol", "5"});
  Linked client;
  client.start(computer, "desk");
  const auto id = device_id_of(computer.key());
  client.handle->open_session(id, "sess-1", 80, 24, 2, false, false);
  auto failed = client.peer_with_status(id, 7);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->third.empty());
}

}  // namespace
}  // namespace tamba::core::client
