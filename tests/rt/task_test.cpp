#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "support.hpp"

namespace tamba::core::rt::testing {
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
  // Hold both workers so the task cannot start before the abort. The
  // workers own the gate too: one may still be leaving its last wait when
  // this test ends.
  auto gate = std::make_shared<std::barrier<>>(3);
  for (int i = 0; i < 2; ++i)
    asio::post(rt_.executor(), [gate] {
      gate->arrive_and_wait();
      gate->arrive_and_wait();
    });
  gate->arrive_and_wait();
  auto h = spawn(rt_.executor(), [](std::shared_ptr<std::atomic<bool>> ran) -> Task<> {
    ran->store(true);
    co_return;
  }(ran));
  h.abort();
  gate->arrive_and_wait();
  EXPECT_TRUE(aborted(run(failure_of(h.join()))));
  EXPECT_FALSE(ran->load());
}

// A task whose read and timer completed: aborting it afterwards, twice,
// touches nothing that is gone.
TEST_F(TaskTest, AbortAfterTheEndIsHarmless) {
  auto pair = std::make_shared<SocketPair>(rt_.context());
  asio::write(pair->client, asio::buffer("x", 1));
  auto h = spawn(rt_.executor(), [](std::shared_ptr<SocketPair> pair) -> Task<int> {
    char buf[1];
    co_await pair->server.async_read_some(asio::buffer(buf), asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return buf[0];
  }(pair));
  EXPECT_EQ(run(h.join()), 'x');
  h.abort();
  h.abort();
  EXPECT_EQ(run([]() -> Task<int> { co_return 1; }()), 1);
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
    auto h =
        spawn(co_await asio::this_coro::executor, [](std::shared_ptr<std::string> log) -> Task<> {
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
  EXPECT_THROW(
      run([]() -> Task<> { co_await spawn_blocking([] { throw std::runtime_error("io"); }); }()),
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

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Run by BuiltOnFirstUse in a fresh process of this binary.
TEST(CoreRuntimeProbe, NoWorkersBeforeFirstUse) {
  if (std::getenv("TAMBA_RT_LAZY_PROBE") == nullptr)
    GTEST_SKIP() << "run by CoreRuntime.BuiltOnFirstUse";
  ASSERT_EQ(threads_named("tamba-core"), 0u);
  core_runtime();
  ASSERT_TRUE(eventually([] { return threads_named("tamba-core") == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threads_named("tamba-core"), 2u);
}

TEST(CoreRuntime, BuiltOnFirstUse) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=CoreRuntimeProbe.NoWorkersBeforeFirstUse";
  std::string flag = "TAMBA_RT_LAZY_PROBE=1";
  char* argv[] = {self.data(), filter.data(), nullptr};
  char* envp[] = {flag.data(), nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(self.c_str(), argv, envp);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The core loop's pattern: there is always another message, and the
// housekeeping deadline must still come up every 250 ms. Time moves by 1 ms
// per message on a manual clock, so the test does not depend on how fast
// the machine is.
TEST_F(TaskTest, FloodDoesNotStarveTheTimerInTheSameLoop) {
  auto [ticks, messages, worst] = run([]() -> Task<std::tuple<int, long, Clock::Duration>> {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 16; ++i) tx.send(i);
    ManualClock clock;
    Deadline tick(clock, clock.now() + 250ms);
    int ticks = 0;
    long messages = 0;
    Clock::Duration worst{};
    while (ticks < 3 && messages < 100'000) {
      if (co_await select(rx, tick) == 0) {
        if (auto v = rx.try_recv()) {
          ++messages;
          tx.send(*v);  // the flood never dries up
          clock.advance(1ms);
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
  EXPECT_GE(messages, 750);
  // Once due, the deadline wins within a few messages (each a coin toss).
  EXPECT_LT(worst, 64ms);
}

// A task that always finds a message must still let the other tasks of its
// worker run: a 250 ms timer task on the same single worker fires while the
// flood goes on. No upper bound on the delay (a loaded machine may be
// slow); a starved timer never fires.
TEST(Flood, DoesNotStarveATimerTaskOnTheSameWorker) {
  struct Case {
    const char* name;
    Task<> (*consume)(Receiver<int>, Sender<int>, std::shared_ptr<std::atomic<long>>,
                      std::shared_ptr<std::atomic<bool>>);
  };
  const Case cases[] = {
      {"recv loop",
       [](Receiver<int> rx, Sender<int> tx, std::shared_ptr<std::atomic<long>> n,
          std::shared_ptr<std::atomic<bool>> stop) -> Task<> {
         while (!stop->load()) {
           if (auto v = co_await rx.recv()) tx.send(*v);
           ++*n;
         }
       }},
      {"select loop with a deadline",
       [](Receiver<int> rx, Sender<int> tx, std::shared_ptr<std::atomic<long>> n,
          std::shared_ptr<std::atomic<bool>> stop) -> Task<> {
         Deadline tick(system_clock(), system_clock().now() + 1h);
         while (!stop->load()) {
           if (co_await select(rx, tick) == 0) {
             if (auto v = rx.try_recv()) tx.send(*v);
           }
           ++*n;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(1, "rt-one");
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 16; ++i) tx.send(i);
    auto count = std::make_shared<std::atomic<long>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto consumer = spawn(rt.executor(), c.consume(std::move(rx), std::move(tx), count, stop));
    ASSERT_TRUE(eventually([&] { return count->load() > 0; }));
    const auto start = Clock::Steady::now();
    auto timer =
        spawn(rt.executor(), []() -> Task<> { co_await system_clock().sleep_for(250ms); }());
    const bool fired = eventually([&] { return timer.is_finished(); }, 20s);
    const long at_fire = count->load();
    // The flood was still going when the timer fired.
    const bool flooding = eventually([&] { return count->load() > at_fire + 1000; }, 20s);
    stop->store(true);
    block_on(rt.executor(), consumer.join());
    EXPECT_TRUE(fired);
    EXPECT_TRUE(flooding);
    EXPECT_GE(Clock::Steady::now() - start, 250ms);
  }
}

}  // namespace
}  // namespace tamba::core::rt::testing
