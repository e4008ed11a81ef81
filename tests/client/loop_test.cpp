// The actor's loop on a real runtime: the handle's counters, queries, the
// housekeeping tick on the manual clock, and the end of the actor.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "client/fixture.hpp"

namespace tamba::core::client::test {
namespace {

TEST(Handle, CountersStartAtOneAndCommandsAfterTheEndAreDropped) {
  auto [tx, rx] = rt::unbounded_channel<ClientMsg>();
  ClientHandle h(tx,
                 std::make_shared<forward::ForwardTable>([](std::vector<forward::ForwardInfo>) {}),
                 nullptr);
  EXPECT_EQ(h.open_session("D", "s", 80, 24, 9, false, true), 1u);
  EXPECT_EQ(h.open_conversation("D", "c"), 2u);
  EXPECT_EQ(h.agent_action(1, {}), 1u);
  EXPECT_EQ(h.agent_action(1, {}), 2u);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  auto& open = std::get<msg::OpenSession>(*first);
  EXPECT_EQ(open.size_mode, 2u);
  EXPECT_TRUE(open.agent_only);
  EXPECT_EQ(h.kept_bytes(), 0u);
  h.clear_kept();
  rx = {};
  h.resend_state();  // dropped, does not block
  rt::Runtime runtime(1, "handle-test");
  auto info = rt::block_on(runtime.executor(), h.query_server_info());
  EXPECT_TRUE(info.device_name.empty());
}

TEST(Handle, TwoThreadsOpeningAtOnceGetDifferentNumbers) {
  auto [tx, rx] = rt::unbounded_channel<ClientMsg>();
  ClientHandle h(tx, nullptr, nullptr);
  std::vector<std::uint32_t> a, b;
  std::thread t1([&] {
    for (int i = 0; i < 500; ++i) a.push_back(h.open_session("D", "s", 80, 24, 2, false, false));
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) b.push_back(h.open_session("D", "s", 80, 24, 2, false, false));
  });
  t1.join();
  t2.join();
  std::set<std::uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(*all.begin(), 1u);
}

TEST(AccountCode, Purpose) {
  EXPECT_EQ(account_code_purpose_parse("register"), 1);
  EXPECT_EQ(account_code_purpose_parse("reset"), 2);
  EXPECT_EQ(account_code_purpose_parse("other"), 0);
}

TEST(Loop, RetriesOnTheTickAndEndsWithTheLastSender) {
  tamba::test::TempDir dir;
  rt::Runtime runtime(1, "loop-test");
  rt::ManualClock clock;
  rt::SeededRandom random(3);
  const auto computer = crypto::identity_generate();
  const auto id = crypto::identity_device_id(computer);
  {
    auto db = store::store_open(dir / "main.db");
    store::PeerRow row{id, "desk", 1, crypto::identity_public_keys(computer), 10, 0, ""};
    ASSERT_TRUE(store::store_upsert_peer(*db, row).ok());
  }
  std::mutex mu;
  std::condition_variable cv;
  int attempts = 0;
  ClientConfig cfg(crypto::identity_generate());
  cfg.db_path = dir / "main.db";
  cfg.clock = &clock;
  cfg.random = &random;
  cfg.executor = runtime.executor();
  cfg.ports.connect = [&](ConnectJob j, ActorSender back) {
    back.send(msg::ConnectFailed{j.device_id, "no", "", -1, false, 0});
    std::lock_guard lk(mu);
    ++attempts;
    cv.notify_all();
  };
  auto [etx, erx] = rt::unbounded_channel<ClientEvent>();
  auto handle = client_start(std::move(cfg), std::move(etx));
  ASSERT_TRUE(handle.ok());
  auto info = rt::block_on(runtime.executor(), handle->query_server_info());
  EXPECT_EQ(info.app_version, "1.1.27");
  handle->open_session(id, "s", 80, 24, 2, false, false);
  auto wait_for = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return attempts >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  // The retry (at most 500 ms) comes from a tick once the clock moves.
  for (int i = 0; i < 4; ++i) {
    (void)rt::block_on(runtime.executor(), handle->query_server_info());
    clock.advance(250ms);
  }
  ASSERT_TRUE(wait_for(2));
  // The last sender gone: the actor ends and drops the event channel.
  *handle = ClientHandle{};
  auto end = rt::block_on(runtime.executor(), [](rt::Receiver<ClientEvent> rx) -> rt::Task<bool> {
    for (;;) {
      auto e = co_await rt::timeout(5s, rx.recv());
      if (!e.ok()) co_return false;    // timed out
      if (!e.value()) co_return true;  // closed
    }
  }(std::move(erx)));
  EXPECT_TRUE(end);
}

}  // namespace
}  // namespace tamba::core::client::test
