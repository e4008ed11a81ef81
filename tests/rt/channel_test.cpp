/*
 * Checks the runtime's channels: unbounded, bounded, oneshot and watch. Most tests follow one
 * pattern: send, drop one end by assigning an empty handle to it, and see what the other end
 * reports. Receivers are expected to drain what was queued before they see the close, while
 * senders learn that the receiver is gone from a refused send. Coroutines run on the fixture's
 * executor through spawn, and run() brings their results back to the test.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace tamba::core::rt::testing {
namespace {

using ChannelTest = RtTest;

// The bounded kind has room for 8, more than the two messages its test queues before reading, so
// put() never meets a full channel.
template <bool Bounded>
auto make_channel() {
  if constexpr (Bounded) {
    return bounded_channel<int>(8);
  } else {
    return unbounded_channel<int>();
  }
}

template <bool Bounded>
void put(const BasicSender<int, Bounded>& tx, int v) {
  if constexpr (Bounded) {
    ASSERT_EQ(tx.try_send(v), TrySend::sent);
  } else {
    ASSERT_TRUE(tx.send(v));
  }
}

template <bool Bounded>
Task<std::vector<int>> last_strong_sender_closes() {
  auto [tx, rx] = make_channel<Bounded>();
  auto weak = tx.downgrade();
  {
    auto second = weak.upgrade();  // a strong sender made from the weak one
    EXPECT_TRUE(second.has_value());
    put(*second, 1);
  }
  put(tx, 2);
  // Without this the receive loop below would never end, since recv() gives an empty result only
  // once no strong sender is left.
  tx = {};  // the last strong sender goes; the weak one stays
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  EXPECT_FALSE(weak.upgrade().has_value());
  // A closed and drained channel counts as ready; the select test further down relies on this to
  // notice the end.
  EXPECT_TRUE(rx.ready());
  co_return got;
}

TEST_F(ChannelTest, LastStrongSenderClosesWhileWeakSendersExist) {
  EXPECT_EQ(run(last_strong_sender_closes<false>()), (std::vector<int>{1, 2}));
  EXPECT_EQ(run(last_strong_sender_closes<true>()), (std::vector<int>{1, 2}));
}

TEST_F(ChannelTest, WaitingReceiverWakesWhenLastSenderGoesElsewhere) {
  auto [tx, rx] = unbounded_channel<int>();
  auto weak = tx.downgrade();
  // The receiver is a parameter, not a capture: parameters live in the coroutine's own frame,
  // while captures would die with this temporary lambda as the task still runs.
  auto h = spawn(rt_.executor(), [](Receiver<int> rx) -> Task<bool> {
    co_return !(co_await rx.recv()).has_value();
  }(std::move(rx)));
  std::thread([tx = std::move(tx)]() mutable { tx = {}; }).join();
  EXPECT_TRUE(run(h.join()));
}

TEST_F(ChannelTest, TrySendReportsFullThenClosed) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::sent);
  EXPECT_EQ(tx.try_send(5), TrySend::full);
  EXPECT_FALSE(tx.is_closed());
  // Two messages, 2 and 4, still fill the channel here, so the next try_send shows that closed is
  // reported ahead of full.
  rx = {};
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(6), TrySend::closed);
  EXPECT_THROW(bounded_channel<int>(0), std::invalid_argument);
}

TEST_F(ChannelTest, AProbeTellsWhetherMessagesWaitWithoutTakingThem) {
  auto [tx, rx] = bounded_channel<int>(2);
  const auto probe = rx.probe();
  EXPECT_FALSE(probe.waiting());
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_TRUE(probe.waiting());
  EXPECT_TRUE(probe.waiting());  // looking takes nothing
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(probe.waiting());
  // Leaves a message queued while both ends go, so a probe that kept the queue alive would still
  // answer true.
  ASSERT_EQ(tx.try_send(2), TrySend::sent);
  { auto gone = std::move(rx); }
  tx = {};
  EXPECT_FALSE(probe.waiting());  // it kept nothing alive
}

TEST_F(ChannelTest, MessagesToAClosedChannelAreDropped) {
  auto msg = std::make_shared<int>(7);
  {
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(msg));
    // One reference is the test's and one is in the queue. Falling back to 1 shows that the queued
    // copy was destroyed, and a refused send must not keep one either.
    EXPECT_EQ(msg.use_count(), 2);
    rx = {};  // queued messages go with the receiver
    EXPECT_EQ(msg.use_count(), 1);
    EXPECT_FALSE(tx.send(msg));
    EXPECT_EQ(msg.use_count(), 1);
  }
  auto [btx, brx] = bounded_channel<std::shared_ptr<int>>(1);
  brx = {};
  EXPECT_FALSE(run(btx.send(msg)));
  EXPECT_EQ(msg.use_count(), 1);
}

TEST_F(ChannelTest, BoundedSendWaitsForRoomAndKeepsOrder) {
  // With room for one message, the producer has to wait for the consumer again and again over its
  // 50 sends.
  auto [tx, rx] = bounded_channel<int>(1);
  auto producer = spawn(rt_.executor(), [](BoundedSender<int> tx) -> Task<int> {
    int sent = 0;
    for (int i = 0; i < 50; ++i) sent += (co_await tx.send(i)) ? 1 : 0;
    co_return sent;
  }(tx));
  // The producer holds its own copy. If this one stayed, the channel would not close after the
  // last message and the loop below would hang.
  tx = {};
  auto got = run([](Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(run(producer.join()), 50);
}

TEST_F(ChannelTest, ReceiverGoneReleasesWaitingSenders) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::sent);
  std::vector<JoinHandle<bool>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(spawn(rt_.executor(), [](BoundedSender<int> tx, int v) -> Task<bool> {
      co_return co_await tx.send(v);
    }(tx, i + 1)));
  }
  // Let them park on the full channel, then drop the receiver.
  std::this_thread::sleep_for(20ms);
  // The sleep makes parking likely but is not needed for the result: a sender that arrives after
  // the drop gets false too.
  rx = {};
  for (auto& s : senders) EXPECT_FALSE(run(s.join()));
}

// A consumer whose recv() keeps being cancelled by a short time limit
// must still see every message once, in order.
TEST_F(ChannelTest, CancelledReceivesLoseNothing) {
  constexpr int kCount = 300;
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<int> timeouts{0};
  // The thread owns the only sender, so its end closes the channel and lets the consumer finish.
  std::thread producer([&timeouts, tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      // True for 0, 30, up to 270, so ten pauses, each waiting for a new timeout. This is where
      // the lower bound of 10 below comes from.
      if (i % 30 == 0) {
        // Let the consumer run dry and time out between bursts.
        int before = timeouts.load();
        eventually([&] { return timeouts.load() > before; }, 1s);
      }
    }
  });
  auto got = run([](Receiver<int> rx, std::atomic<int>* timeouts) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      // Two layers: a result that is not ok means the time ran out and the receive is tried again,
      // while an empty value inside an ok result means the channel closed.
      auto r = co_await timeout(100us, rx.recv());
      if (!r.ok()) {
        ++*timeouts;
        continue;
      }
      if (!*r) break;
      out.push_back(**r);
    }
    co_return out;
  }(std::move(rx), &timeouts));
  producer.join();
  EXPECT_GE(timeouts.load(), 10);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(ChannelTest, SelectOverTwoChannelsTakesEachMessageOnce) {
  auto [atx, arx] = unbounded_channel<int>();
  auto [btx, brx] = unbounded_channel<int>();
  for (int i = 0; i < 100; ++i) {
    atx.send(i);
    btx.send(1000 + i);
  }
  atx = {};
  btx = {};
  auto got = run([](Receiver<int> a, Receiver<int> b) -> Task<std::vector<int>> {
    SeededRandom random(7);
    std::vector<int> out;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      // select is used only while both are open, because a closed channel stays ready and would
      // keep being picked. The single remaining channel is read without waiting, which works
      // because everything was queued and the senders dropped beforehand.
      std::size_t i = a_open && b_open ? co_await select(random, a, b) : (a_open ? 0 : 1);
      auto& rx = i == 0 ? a : b;
      if (auto v = rx.try_recv()) {
        out.push_back(*v);
      } else {
        (i == 0 ? a_open : b_open) = false;  // ready and empty: closed
      }
    }
    co_return out;
  }(std::move(arx), std::move(brx)));
  ASSERT_EQ(got.size(), 200u);
  std::vector<int> a, b;
  for (int v : got) (v < 1000 ? a : b).push_back(v);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a[i], i);
    EXPECT_EQ(b[i], 1000 + i);
  }
  // While both were ready, both were served.
  int from_a = 0;
  // Neither channel can run dry within the first 100 takes, so this share reflects select's choice
  // alone; an even split would be 50.
  for (int k = 0; k < 100; ++k) from_a += got[k] < 1000 ? 1 : 0;
  EXPECT_GT(from_a, 20);
  EXPECT_LT(from_a, 80);
}

TEST_F(ChannelTest, OneshotReplyOrClosed) {
  {
    auto [tx, rx] = oneshot<std::string>();
    auto h = spawn(rt_.executor(),
                   [](OneshotReceiver<std::string> rx) -> Task<std::optional<std::string>> {
                     co_return co_await rx.recv();
                   }(std::move(rx)));
    EXPECT_TRUE(tx.send("pong"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(run(h.join()), "pong");
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    auto h = spawn(rt_.executor(),
                   [](OneshotReceiver<std::string> rx) -> Task<std::optional<std::string>> {
                     co_return co_await rx.recv();
                   }(std::move(rx)));
    std::this_thread::sleep_for(5ms);
    // Dropping the sender must wake the waiting receiver with an empty result; otherwise join
    // would never return.
    tx = {};  // dropped without a reply
    EXPECT_EQ(run(h.join()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    rx = {};
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST_F(ChannelTest, WatchGivesTheLatestValue) {
  auto [tx, rx] = watch_channel<int>(0);
  EXPECT_EQ(rx.get(), 0);
  EXPECT_FALSE(rx.ready());  // the first value counts as seen
  tx.send(1);
  tx.send(2);
  tx.send(3);
  auto first = run([](WatchReceiver<int> rx) -> Task<int> {
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_FALSE(rx.ready());  // one wake-up for the three sends
    co_return rx.get();
  }(rx));
  EXPECT_EQ(first, 3);

  auto late = tx.subscribe();
  EXPECT_EQ(late.get(), 3);
  EXPECT_FALSE(late.ready());
  auto waiter = spawn(rt_.executor(), [](WatchReceiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.get());
    co_return seen;
  }(late));
  std::this_thread::sleep_for(5ms);
  tx.send(4);
  ASSERT_TRUE(eventually([&] { return late.ready(); }));
  // late being ready does not prove that the waiter has read 4 yet, so the test needs changed() to
  // deliver an unseen value before it reports the close that ends the loop.
  tx = WatchSender<int>(0);  // the old sender goes
  auto seen = run(waiter.join());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 4);
}

}  // namespace
}  // namespace tamba::core::rt::testing
