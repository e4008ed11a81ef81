// Parking of waiting tasks, shared by channels, clocks and task handles.
// A waiter is a completion handler kept in its owner's list until the
// owner's state changes; the waiter then looks again. Waking never hands a
// value over, so a waiter that is cancelled on its way back loses nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tamba::core::rt::detail {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A parked handler with the executor it resumes on (its task's).
struct WaitHandler {
  boost::asio::any_io_executor ex;
  Handler h;

  WaitHandler(boost::asio::any_io_executor e, Handler handler) noexcept
      : ex(std::move(e)), h(std::move(handler)) {}
  WaitHandler(WaitHandler&&) noexcept = default;
  // Boost 1.81's move assignment of the handler recurses without end (it
  // copies the source through its converting constructor), and a list
  // moves by assignment when a waiter leaves from its middle; swap instead.
  WaitHandler& operator=(WaitHandler&& o) noexcept {
    ex = std::move(o.ex);
    Handler taken(std::move(o.h));
    h.swap(taken);
    return *this;
  }
};

// Posts the completion to the waiter's own executor: a waker never runs
// the woken task inside its own step, under its own lock or on its thread.
inline void complete(WaitHandler w, boost::system::error_code ec) {
  auto ex = std::move(w.ex);
  boost::asio::post(ex, [h = std::move(w.h), ec]() mutable {
    // The cancel hook is not running here, so it may go.
    if (!ec) boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

// Guarded by the owner's mutex.
class WaitList {
 public:
  void add(std::uint64_t id, WaitHandler h) { waiters_.emplace_back(id, std::move(h)); }

  std::optional<WaitHandler> take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        WaitHandler h = std::move(it->second);
        waiters_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }

  std::optional<WaitHandler> take_one() {
    if (waiters_.empty()) return std::nullopt;
    WaitHandler h = std::move(waiters_.front().second);
    waiters_.pop_front();
    return h;
  }

  std::vector<WaitHandler> take_all() {
    std::vector<WaitHandler> out;
    out.reserve(waiters_.size());
    for (auto& w : waiters_) out.push_back(std::move(w.second));
    waiters_.clear();
    return out;
  }

  std::size_t size() const noexcept { return waiters_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, WaitHandler>> waiters_;
};

inline std::uint64_t next_wait_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

inline void wake(std::optional<WaitHandler> h) {
  if (h) complete(std::move(*h), {});
}
inline void wake(std::vector<WaitHandler> hs) {
  for (auto& h : hs) complete(std::move(h), {});
}

// Installed in the waiter's cancellation slot. Holds its owner alive; ids
// are never reused, so a stale hook finds nothing and does nothing.
template <class Owner>
struct CancelWait {
  // Spelled out: clang 14 cannot build an aggregate from parentheses.
  CancelWait(std::shared_ptr<Owner> o, WaitList Owner::*l, std::uint64_t i)
      : owner(std::move(o)), list(l), id(i) {}

  std::shared_ptr<Owner> owner;
  WaitList Owner::*list;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type_t) {
    std::optional<WaitHandler> h;
    {
      std::lock_guard lk(owner->mu);
      h = ((*owner).*list).take(id);
    }
    if (h) complete(std::move(*h), boost::asio::error::operation_aborted);
  }
};

// Suspends until `ready()` (checked under the owner's mutex) may hold, or
// throws operation_aborted when cancelled. Callers look again afterwards.
// With another completion token (`as_tuple(use_awaitable)`) a cancellation
// comes back as a value instead.
template <class Owner, class Ready, class Token = const boost::asio::use_awaitable_t<>>
auto park(std::shared_ptr<Owner> owner, WaitList Owner::*list, Ready ready, Token token = {}) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [owner = std::move(owner), list, ready = std::move(ready)](auto handler) mutable {
        const std::uint64_t id = next_wait_id();
        WaitHandler w{boost::asio::get_associated_executor(handler), Handler(std::move(handler))};
        // The type-erased handler filters cancellation through a slot of
        // its own: the hook goes there. Both happen before the lock, as
        // replacing the previous wait's hook may release another owner,
        // whose teardown must not run under ours.
        auto slot = boost::asio::get_associated_cancellation_slot(w.h);
        if (slot.is_connected()) slot.template emplace<CancelWait<Owner>>(owner, list, id);
        std::unique_lock lk(owner->mu);
        if (ready()) {
          lk.unlock();
          complete(std::move(w), {});
          return;
        }
        ((*owner).*list).add(id, std::move(w));
      },
      token);
}

// The same for select's waits: a cancelled one just returns. Select's losing
// branches are cancelled on every turn, and an exception each is too dear.
template <class Owner, class Ready>
boost::asio::awaitable<void> park_quiet(std::shared_ptr<Owner> owner, WaitList Owner::*list,
                                        Ready ready) {
  (void)co_await park(std::move(owner), list, std::move(ready),
                      boost::asio::as_tuple(boost::asio::use_awaitable));
}

inline bool cancelled(const boost::asio::cancellation_state& cs) noexcept {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace tamba::core::rt::detail
