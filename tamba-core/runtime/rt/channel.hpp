// Channels between tasks: many-to-one message channels (unbounded, or
// bounded with try_send), one-shot reply slots and watch channels.
//
// Closing follows ownership: a message channel closes for its receiver when
// the last strong sender goes (weak senders do not keep it open), and for
// its senders when the receiver goes; a message to a closed channel is
// dropped and send() says false. Senders may be used from any thread; a
// receiver belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-core/runtime/rt/wait.hpp"

namespace tamba::core::rt {

enum class TrySend : std::uint8_t { sent, full, closed };

template <class T>
class Receiver;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct Chan {
  explicit Chan(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;     // strong senders
  bool receiver = true;
  WaitList rx_wait;
  WaitList tx_wait;  // bounded senders waiting for room

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
};

// A receiver that always finds a message would never let its worker run
// anything else; after this many messages in a row it yields once.
inline constexpr int kRecvBudget = 64;

}  // namespace detail

template <class T, bool Bounded>
class BasicWeakSender;

template <class T, bool Bounded>
class BasicSender {
 public:
  BasicSender() = default;
  BasicSender(const BasicSender& other) : chan_(other.chan_) {
    if (chan_) {
      std::lock_guard lk(chan_->mu);
      ++chan_->senders;
    }
  }
  BasicSender(BasicSender&&) noexcept = default;
  BasicSender& operator=(BasicSender other) noexcept {
    std::swap(chan_, other.chan_);
    return *this;
  }
  ~BasicSender() { release(); }

  // Unbounded: queues at once; false (message dropped) when closed.
  bool send(T value) const requires(!Bounded) {
    if (!chan_) return false;
    std::optional<detail::WaitHandler> w;
    {
      std::lock_guard lk(chan_->mu);
      if (!chan_->receiver) return false;
      chan_->queue.push_back(std::move(value));
      w = chan_->rx_wait.take_one();
    }
    detail::wake(std::move(w));
    return true;
  }

  // Bounded: queues when there is room, without waiting; on full or
  // closed the message is dropped.
  TrySend try_send(T value) const requires Bounded {
    if (!chan_) return TrySend::closed;
    std::optional<detail::WaitHandler> w;
    {
      std::lock_guard lk(chan_->mu);
      if (!chan_->receiver) return TrySend::closed;
      if (!chan_->has_room()) return TrySend::full;
      chan_->queue.push_back(std::move(value));
      w = chan_->rx_wait.take_one();
    }
    detail::wake(std::move(w));
    return TrySend::sent;
  }

  // Bounded: waits for room; false (message dropped) when closed.
  Task<bool> send(T value) const requires Bounded {
    auto chan = chan_;
    if (!chan) co_return false;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (detail::cancelled(cs)) detail::throw_aborted();
      std::optional<detail::WaitHandler> w;
      bool queued = false;
      {
        std::lock_guard lk(chan->mu);
        if (!chan->receiver) co_return false;
        if (chan->has_room()) {
          chan->queue.push_back(std::move(value));
          w = chan->rx_wait.take_one();
          queued = true;
        }
      }
      if (queued) {
        detail::wake(std::move(w));
        co_return true;
      }
      auto* c = chan.get();
      co_await detail::park(chan, &detail::Chan<T>::tx_wait,
                            [c] { return !c->receiver || c->has_room(); });
      if (detail::cancelled(cs)) {
        // Woken for room we will not use: pass it on.
        std::optional<detail::WaitHandler> next;
        {
          std::lock_guard lk(chan->mu);
          if (chan->has_room()) next = chan->tx_wait.take_one();
        }
        detail::wake(std::move(next));
        detail::throw_aborted();
      }
    }
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!chan_) return true;
    std::lock_guard lk(chan_->mu);
    return !chan_->receiver;
  }

  explicit operator bool() const noexcept { return chan_ != nullptr; }

  BasicWeakSender<T, Bounded> downgrade() const { return BasicWeakSender<T, Bounded>(chan_); }

 private:
  friend class BasicWeakSender<T, Bounded>;
  template <class U>
  friend std::pair<BasicSender<U, false>, Receiver<U>> unbounded_channel();
  template <class U>
  friend std::pair<BasicSender<U, true>, Receiver<U>> bounded_channel(std::size_t);

  // Adopts one strong count already taken.
  explicit BasicSender(std::shared_ptr<detail::Chan<T>> chan) noexcept : chan_(std::move(chan)) {}

  void release() noexcept {
    if (!chan_) return;
    std::vector<detail::WaitHandler> waiters;
    {
      std::lock_guard lk(chan_->mu);
      if (--chan_->senders == 0) waiters = chan_->rx_wait.take_all();
    }
    detail::wake(std::move(waiters));
    chan_.reset();
  }

  std::shared_ptr<detail::Chan<T>> chan_;
};

// Does not keep the channel open; upgrade() gives a strong sender while
// another strong sender still exists.
template <class T, bool Bounded>
class BasicWeakSender {
 public:
  BasicWeakSender() = default;

  std::optional<BasicSender<T, Bounded>> upgrade() const {
    auto chan = chan_.lock();
    if (!chan) return std::nullopt;
    {
      std::lock_guard lk(chan->mu);
      if (chan->senders == 0 || !chan->receiver) return std::nullopt;
      ++chan->senders;
    }
    return BasicSender<T, Bounded>(std::move(chan));
  }

 private:
  friend class BasicSender<T, Bounded>;
  explicit BasicWeakSender(const std::shared_ptr<detail::Chan<T>>& chan) : chan_(chan) {}
  std::weak_ptr<detail::Chan<T>> chan_;
};

template <class T>
using Sender = BasicSender<T, false>;
template <class T>
using BoundedSender = BasicSender<T, true>;
template <class T>
using WeakSender = BasicWeakSender<T, false>;
template <class T>
using WeakBoundedSender = BasicWeakSender<T, true>;

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      chan_ = std::move(other.chan_);
      budget_ = other.budget_;
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next message; none once every strong sender is gone and the queue
  // is drained. A cancelled recv takes nothing from the queue. To wait on
  // several sources at once use select() and then try_recv(): two recv()
  // raced against each other can both take a message.
  Task<std::optional<T>> recv() {
    auto chan = chan_;
    if (!chan) co_return std::nullopt;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (++budget_ >= detail::kRecvBudget) {
      budget_ = 0;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    for (;;) {
      if (detail::cancelled(cs)) detail::throw_aborted();
      bool closed = false;
      if (auto v = take(closed)) co_return v;
      if (closed) co_return std::nullopt;
      auto* c = chan.get();
      co_await detail::park(chan, &detail::Chan<T>::rx_wait,
                            [c] { return !c->queue.empty() || c->senders == 0; });
      budget_ = 0;
    }
  }

  // A queued message, without waiting.
  std::optional<T> try_recv() {
    bool closed = false;
    return take(closed);
  }

  // For select(): ready when a message waits or the channel has closed.
  bool ready() const {
    if (!chan_) return true;
    std::lock_guard lk(chan_->mu);
    return !chan_->queue.empty() || chan_->senders == 0;
  }
  Task<> wait_ready() const {
    auto chan = chan_;
    if (!chan) co_return;
    auto* c = chan.get();
    co_await detail::park_quiet(chan, &detail::Chan<T>::rx_wait,
                                [c] { return !c->queue.empty() || c->senders == 0; });
  }

  explicit operator bool() const noexcept { return chan_ != nullptr; }

  // Tells another task whether messages wait, without taking any; it does
  // not keep the channel alive.
  class Probe {
   public:
    Probe() = default;
    bool waiting() const {
      auto chan = chan_.lock();
      if (!chan) return false;
      std::lock_guard lk(chan->mu);
      return !chan->queue.empty();
    }

   private:
    friend class Receiver;
    explicit Probe(std::weak_ptr<detail::Chan<T>> chan) noexcept : chan_(std::move(chan)) {}
    std::weak_ptr<detail::Chan<T>> chan_;
  };
  Probe probe() const { return Probe(chan_); }

 private:
  template <class U>
  friend std::pair<BasicSender<U, false>, Receiver<U>> unbounded_channel();
  template <class U>
  friend std::pair<BasicSender<U, true>, Receiver<U>> bounded_channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) noexcept : chan_(std::move(chan)) {}

  std::optional<T> take(bool& closed) {
    if (!chan_) {
      closed = true;
      return std::nullopt;
    }
    std::optional<T> v;
    std::optional<detail::WaitHandler> w;
    {
      std::lock_guard lk(chan_->mu);
      if (chan_->queue.empty()) {
        closed = chan_->senders == 0;
        return std::nullopt;
      }
      v.emplace(std::move(chan_->queue.front()));
      chan_->queue.pop_front();
      if (chan_->capacity != 0) w = chan_->tx_wait.take_one();
    }
    detail::wake(std::move(w));
    return v;
  }

  void close() noexcept {
    if (!chan_) return;
    std::deque<T> dropped;
    std::vector<detail::WaitHandler> waiters;
    {
      std::lock_guard lk(chan_->mu);
      chan_->receiver = false;
      dropped.swap(chan_->queue);
      waiters = chan_->tx_wait.take_all();
    }
    detail::wake(std::move(waiters));
    chan_.reset();
  }

  std::shared_ptr<detail::Chan<T>> chan_;
  int budget_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto chan = std::make_shared<detail::Chan<T>>(0);
  return {Sender<T>(chan), Receiver<T>(chan)};
}

// capacity must be at least 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded channel needs room for one message");
  auto chan = std::make_shared<detail::Chan<T>>(capacity);
  return {BoundedSender<T>(chan), Receiver<T>(chan)};
}

// ---- one-shot reply slot ----

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender = true;
  bool receiver = true;
  WaitList wait;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the reply; false when the receiver is gone or a reply was
  // already sent through this handle.
  bool send(T value) {
    auto st = std::move(st_);
    if (!st) return false;
    std::optional<detail::WaitHandler> w;
    {
      std::lock_guard lk(st->mu);
      st->sender = false;
      if (!st->receiver) return false;
      st->value.emplace(std::move(value));
      w = st->wait.take_one();
    }
    detail::wake(std::move(w));
    return true;
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) noexcept
      : st_(std::move(st)) {}

  void release() noexcept {
    if (!st_) return;
    std::optional<detail::WaitHandler> w;
    {
      std::lock_guard lk(st_->mu);
      st_->sender = false;
      w = st_->wait.take_one();
    }
    detail::wake(std::move(w));
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The reply, or none when the sender went without sending.
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (detail::cancelled(cs)) detail::throw_aborted();
      {
        std::lock_guard lk(st->mu);
        if (st->value) {
          std::optional<T> v = std::move(st->value);
          st->value.reset();
          co_return v;
        }
        if (!st->sender) co_return std::nullopt;
      }
      auto* s = st.get();
      co_await detail::park(st, &detail::OneshotState<T>::wait,
                            [s] { return s->value.has_value() || !s->sender; });
    }
  }

  bool ready() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->value.has_value() || !st_->sender;
  }
  Task<> wait_ready() const {
    auto st = st_;
    if (!st) co_return;
    auto* s = st.get();
    co_await detail::park_quiet(st, &detail::OneshotState<T>::wait,
                                [s] { return s->value.has_value() || !s->sender; });
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) noexcept
      : st_(std::move(st)) {}

  void release() noexcept {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ---- watch channel: the latest value ----

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender = true;
  WaitList wait;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // The latest value.
  T get() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  // Waits for a value newer than the last one this receiver saw (the value
  // it was made with counts as seen); false once the sender is gone with
  // nothing newer. Values sent in between are skipped: only the latest
  // counts.
  Task<bool> changed() {
    auto st = st_;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (detail::cancelled(cs)) detail::throw_aborted();
      {
        std::lock_guard lk(st->mu);
        if (st->version > seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (!st->sender) co_return false;
      }
      co_await wait_ready();
    }
  }

  bool ready() const {
    std::lock_guard lk(st_->mu);
    return st_->version > seen_ || !st_->sender;
  }
  Task<> wait_ready() const {
    auto st = st_;
    auto* s = st.get();
    auto seen = seen_;
    co_await detail::park_quiet(st, &detail::WatchState<T>::wait,
                                [s, seen] { return s->version > seen || !s->sender; });
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every receiver. Kept even while no
  // receiver exists, for receivers subscribed later.
  void send(T value) const {
    std::vector<detail::WaitHandler> waiters;
    {
      std::lock_guard lk(st_->mu);
      std::swap(st_->value, value);
      ++st_->version;
      waiters = st_->wait.take_all();
    }
    detail::wake(std::move(waiters));
  }

  T get() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  void release() noexcept {
    if (!st_) return;
    std::vector<detail::WaitHandler> waiters;
    {
      std::lock_guard lk(st_->mu);
      st_->sender = false;
      waiters = st_->wait.take_all();
    }
    detail::wake(std::move(waiters));
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace tamba::core::rt
