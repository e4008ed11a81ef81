#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "support.hpp"

namespace tamba::core::rt::testing {
namespace {

namespace asio = boost::asio;
using i18n::Lang;

struct Seen {
  std::vector<Lang> langs;
  std::set<std::thread::id> threads;
  void note() {
    langs.push_back(i18n::i18n_current_lang());
    threads.insert(std::this_thread::get_id());
  }
};

// Resumes on the other worker: while this worker is held by a plain
// handler, the task's next step can only run on the other one.
Task<> hop_to_other_worker() {
  const auto me = std::this_thread::get_id();
  for (int i = 0; i < 1000; ++i) {
    auto moved = std::make_shared<std::atomic<bool>>(false);
    asio::post(current_executor(), [me, moved] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::this_thread::get_id() == me && !moved->load() &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    });
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const bool away = std::this_thread::get_id() != me;
    moved->store(true);
    if (away) co_return;
  }
}

// A task with a language: it waits until the test has switched the
// process-wide language, then hops threads every way it can.
Task<Seen> hopping_task(OneshotReceiver<int> go, Receiver<int> from_plain) {
  Seen seen;
  seen.note();
  co_await go.recv();
  seen.note();
  co_await hop_to_other_worker();
  seen.note();
  auto pooled = co_await spawn_blocking([] { return i18n::i18n_current_lang(); });
  seen.langs.push_back(pooled);
  seen.note();
  co_await system_clock().sleep_for(std::chrono::milliseconds(2));
  seen.note();
  co_await from_plain.recv();  // woken by a task without a language
  seen.note();
  co_await hop_to_other_worker();
  seen.note();
  co_return seen;
}

TEST(SpawnWithLang, KeepsTheLanguageOfTheSpawnerAcrossThreads) {
  i18n::i18n_set_lang(Lang::zh);
  auto [go_tx, go_rx] = oneshot<int>();
  auto [plain_tx, plain_rx] = unbounded_channel<int>();
  auto h = spawn_with_lang(hopping_task(std::move(go_rx), std::move(plain_rx)));

  i18n::i18n_set_lang(Lang::en);
  go_tx.send(1);
  spawn(core_runtime().executor(), [](Sender<int> tx) -> Task<> {
    co_await system_clock().sleep_for(std::chrono::milliseconds(5));
    tx.send(1);
  }(std::move(plain_tx)));

  Seen seen = block_on(core_runtime().executor(), h.join());
  for (Lang l : seen.langs) EXPECT_EQ(l, Lang::zh);
  EXPECT_EQ(seen.threads.size(), 2u) << "the task should have run on both workers";

  // Spawned after the change: English.
  auto after = spawn_with_lang([]() -> Task<Lang> {
    co_await hop_to_other_worker();
    co_return i18n::i18n_current_lang();
  }());
  EXPECT_EQ(block_on(core_runtime().executor(), after.join()), Lang::en);
}

// Plain tasks have no override, even when a task with one spawns or wakes
// them on its own worker.
TEST(SpawnWithLang, PlainTasksSeeNoOverride) {
  i18n::i18n_set_lang(Lang::en);
  Runtime rt(1, "rt-one");
  auto [tx, rx] = unbounded_channel<int>();
  auto plain = spawn(rt.executor(), [](Receiver<int> rx) -> Task<std::vector<bool>> {
    std::vector<bool> none{!i18n::current_override().has_value()};
    co_await rx.recv();
    none.push_back(!i18n::current_override().has_value());
    co_return none;
  }(std::move(rx)));
  i18n::i18n_set_lang(Lang::zh);
  auto with_lang = spawn_with_lang(rt.executor(), [](Sender<int> tx) -> Task<bool> {
    EXPECT_EQ(i18n::current_override(), Lang::zh);
    auto child = spawn(co_await asio::this_coro::executor,
                       []() -> Task<bool> { co_return !i18n::current_override().has_value(); }());
    tx.send(1);
    co_return co_await child.join();
  }(std::move(tx)));
  EXPECT_TRUE(block_on(rt.executor(), with_lang.join()));
  EXPECT_EQ(block_on(rt.executor(), plain.join()), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace tamba::core::rt::testing
