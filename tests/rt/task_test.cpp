#include <pthread.h>

#include <atomic>
#include <barrier>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support.hpp"

namespace tamba::rt::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TaskTest = RtTest;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A connected loopback pair; nothing is ever written, so reads stay pending.
struct SocketPair {
  explicit SocketPair(asio::io_context& ctx) : client(ctx), server(ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  tcp::socket client;
  tcp::socket server;
};

struct AbortCase {
  const char* name;
  std::function<Task<>(std::shared_ptr<SocketPair>, std::shared_ptr<std::atomic<bool>>)> wait;
};

Task<> read_socket(std::shared_ptr<SocketPair> pair, std::shared_ptr<std::atomic<bool>> parked) {
  char buf[16];
  parked->store(true);
  co_await pair->server.async_read_some(asio::buffer(buf), asio::use_awaitable);
}

Task<> wait_timer(std::shared_ptr<SocketPair>, std::shared_ptr<std::atomic<bool>> parked) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  parked->store(true);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<> wait_channel(std::shared_ptr<SocketPair>, std::shared_ptr<std::atomic<bool>> parked) {
  auto [tx, rx] = unbounded_channel<int>();
  parked->store(true);
  co_await rx.recv();  // tx is alive here: never closes
}

Task<> wait_sleep(std::shared_ptr<SocketPair>, std::shared_ptr<std::atomic<bool>> parked) {
  parked->store(true);
  co_await system_clock().sleep_for(std::chrono::hours(1));
}

// Swallows the first abort and waits again: the abort must hold.
Task<> wait_twice(std::shared_ptr<SocketPair> pair, std::shared_ptr<std::atomic<bool>> parked) {
  try {
    co_await read_socket(pair, parked);
  } catch (const boost::system::system_error&) {
  }
  co_await wait_sleep(pair, parked);
}

TEST_F(TaskTest, AbortCancelsWhatTheTaskWaitsOn) {
  const AbortCase cases[] = {
      {"socket read", read_socket},
      {"timer", wait_timer},
      {"channel", wait_channel},
      {"clock sleep", wait_sleep},
      {"absorbed abort then sleep", wait_twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = std::make_shared<SocketPair>(rt_.context());
    auto parked = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn(rt_.executor(), c.wait(pair, parked));
    ASSERT_TRUE(eventually([&] { return parked->load(); }));
    std::this_thread::sleep_for(2ms);  // into the wait itself
    h.abort();
    auto outcome = run(timeout(5s, failure_of(h.join())));
    ASSERT_TRUE(outcome.ok()) << "abort did not end the task";
    EXPECT_TRUE(aborted(*outcome));
  }
}

TEST_F(TaskTest, AbortBeforeStartRunsNothing) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // Hold both workers so the task cannot start before the abort.
  std::barrier gate(3);
  for (int i = 0; i < 2; ++i) asio::post(rt_.executor(), [&] { gate.arrive_and_wait(); gate.arrive_and_wait(); });
  gate.arrive_and_wait();
  auto h = spawn(rt_.executor(), [](std::shared_ptr<std::atomic<bool>> ran) -> Task<> {
    ran->store(true);
    co_return;
  }(ran));
  h.abort();
  gate.arrive_and_wait();
  EXPECT_TRUE(aborted(run(failure_of(h.join()))));
  EXPECT_FALSE(ran->load());
}

TEST_F(TaskTest, JoinGivesResultOrFailure) {
  auto ok = spawn(rt_.executor(), []() -> Task<std::string> { co_return "done"; }());
  auto bad = spawn(rt_.executor(), []() -> Task<int> {
    throw std::runtime_error("broken");
    co_return 0;
  }());
  EXPECT_EQ(run(ok.join()), "done");
  EXPECT_THROW(run(bad.join()), std::runtime_error);
  EXPECT_TRUE(bad.is_finished());
}

TEST_F(TaskTest, DroppedHandleDetaches) {
  auto [tx, rx] = oneshot<int>();
  {
    auto h = spawn(rt_.executor(), [](OneshotSender<int> tx) -> Task<> {
      co_await system_clock().sleep_for(5ms);
      tx.send(42);
    }(std::move(tx)));
  }
  EXPECT_EQ(run(rx.recv()), 42);
}

TEST_F(TaskTest, SpawnNeverRunsTheTaskInline) {
  // A task spawned under a lock must not run under it.
  auto order = run([]() -> Task<std::string> {
    auto log = std::make_shared<std::string>();
    auto h = spawn(co_await asio::this_coro::executor, [](std::shared_ptr<std::string> log) -> Task<> {
      *log += "child;";
      co_return;
    }(log));
    *log += "parent;";
    co_await h.join();
    co_return *log;
  }());
  EXPECT_EQ(order, "parent;child;");
}

TEST_F(TaskTest, SpawnBlockingRunsOnItsOwnThreads) {
  auto [value, name] = run([]() -> Task<std::pair<int, std::string>> {
    int local = 20;
    // Borrowing from the awaiting task is fine: it waits for fn.
    auto name = co_await spawn_blocking([&] {
      local += 22;
      return thread_name();
    });
    co_return std::pair{local, name};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(name, "tamba-blocking");
  EXPECT_THROW(run([]() -> Task<> { co_await spawn_blocking([] { throw std::runtime_error("io"); }); }()),
               std::runtime_error);
}

TEST_F(TaskTest, BlockOnRefusesAWorkerThread) {
  auto refused = run([](Executor ex) -> Task<bool> {
    try {
      block_on(ex, []() -> Task<> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt_.executor()));
  EXPECT_TRUE(refused);
}

TEST(CoreRuntime, HasTwoWorkersNamedTambaCore) {
  std::barrier both(2);  // only two threads at once can pass it
  auto probe = [](std::barrier<>* both) -> Task<std::pair<std::thread::id, std::string>> {
    both->arrive_and_wait();
    co_return std::pair{std::this_thread::get_id(), thread_name()};
  };
  auto a = spawn(core_runtime().executor(), probe(&both));
  auto b = spawn(core_runtime().executor(), probe(&both));
  auto ra = block_on(core_runtime().executor(), a.join());
  auto rb = block_on(core_runtime().executor(), b.join());
  EXPECT_NE(ra.first, rb.first);
  EXPECT_EQ(ra.second, "tamba-core");
  EXPECT_EQ(rb.second, "tamba-core");
  EXPECT_EQ(&core_runtime(), &core_runtime());
}

// The core loop's pattern: there is always another message, and the
// housekeeping deadline must still come up every 250 ms.
TEST_F(TaskTest, FloodDoesNotStarveTheTimerInTheSameLoop) {
  auto [ticks, messages, worst] = run([]() -> Task<std::tuple<int, long, Clock::Duration>> {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 16; ++i) tx.send(i);
    Clock& clock = system_clock();
    const auto give_up = clock.now() + 5s;
    Deadline tick(clock, clock.now() + 250ms);
    int ticks = 0;
    long messages = 0;
    Clock::Duration worst{};
    while (ticks < 3 && clock.now() < give_up) {
      if (co_await select(rx, tick) == 0) {
        if (auto v = rx.try_recv()) {
          ++messages;
          tx.send(*v);  // the flood never dries up
        }
      } else {
        worst = std::max(worst, clock.now() - tick.at);
        ++ticks;
        tick.at += 250ms;
      }
    }
    co_return std::tuple{ticks, messages, worst};
  }());
  EXPECT_EQ(ticks, 3);
  EXPECT_GT(messages, 100);
  EXPECT_LT(worst, 1s);
}

// A receiver that always has a message must still let the other tasks of
// its worker run.
TEST(Flood, DoesNotStarveATimerTaskOnTheSameWorker) {
  Runtime rt(1, "rt-one");
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 16; ++i) tx.send(i);
  std::atomic<bool> stop{false};
  auto consumer = spawn(rt.executor(), [](Receiver<int> rx, Sender<int> tx,
                                          std::atomic<bool>* stop) -> Task<long> {
    long n = 0;
    while (!stop->load()) {
      if (auto v = co_await rx.recv()) tx.send(*v);
      ++n;
    }
    co_return n;
  }(std::move(rx), std::move(tx), &stop));
  const auto start = Clock::Steady::now();
  auto timer = spawn(rt.executor(), []() -> Task<> { co_await system_clock().sleep_for(250ms); }());
  const bool fired = eventually([&] { return timer.is_finished(); }, 5s);
  const auto took = Clock::Steady::now() - start;
  stop.store(true);
  EXPECT_TRUE(fired);
  EXPECT_LT(took, 1250ms);
  EXPECT_GT(block_on(rt.executor(), consumer.join()), 1000);
}

}  // namespace
}  // namespace tamba::rt::testing
