// An asynchronous mutex: waiting for it parks the task instead of a worker
// thread, so it may be held across awaits (a rebuild closes and binds
// under it). Cancelling a wait takes nothing.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-core/runtime/rt/wait.hpp"

namespace tamba::core::p2p {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    rt::detail::WaitList wait;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Guard() { release(); }

    void release() noexcept {
      if (!st_) return;
      // Everyone looks again: a single woken waiter might be cancelled
      // on its way back and leave the others parked.
      std::vector<rt::detail::WaitHandler> w;
      {
        std::lock_guard lk(st_->mu);
        st_->locked = false;
        w = st_->wait.take_all();
      }
      rt::detail::wake(std::move(w));
      st_.reset();
    }

   private:
    std::shared_ptr<State> st_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}

  rt::Task<Guard> lock() {
    auto st = st_;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (rt::detail::cancelled(cs)) rt::detail::throw_aborted();
      {
        std::lock_guard lk(st->mu);
        if (!st->locked) {
          st->locked = true;
          co_return Guard(st);
        }
      }
      auto* s = st.get();
      co_await rt::detail::park(st, &State::wait, [s] { return !s->locked; });
    }
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tamba::core::p2p
