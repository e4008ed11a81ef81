// Waiting on several sources, and time limits.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-core/runtime/rt/wait.hpp"

namespace tamba::core::rt {

// Anything select() can wait on: receivers, task handles, deadlines.
template <class S>
concept Readiness = requires(const S& s) {
  { s.ready() } -> std::convertible_to<bool>;
  { s.wait_ready() } -> std::same_as<Task<>>;
};

namespace detail {
// A loop whose select always finds a source ready would never let its
// worker run anything else; after this many answers in a row without
// waiting, select yields once.
inline constexpr int kSelectBudget = 64;
inline int& select_streak() noexcept {
  thread_local int streak = 0;
  return streak;
}
}  // namespace detail

// Waits until one source is ready and returns its index. When several are
// ready the search starts at a random index, so a busy source cannot starve
// the others (a flood of messages against a housekeeping deadline). Nothing
// is consumed: take from the chosen source afterwards (try_recv, ...).
template <Readiness... S>
Task<std::size_t> select(Random& random, const S&... sources) {
  constexpr std::size_t n = sizeof...(S);
  static_assert(n > 0);
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  for (;;) {
    if (detail::cancelled(cs)) detail::throw_aborted();
    auto ex = co_await boost::asio::this_coro::executor;
    const std::array<bool, n> ready{static_cast<bool>(sources.ready())...};
    const std::size_t start = n == 1 ? 0 : static_cast<std::size_t>(random.below(n));
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < n && !chosen; ++i) {
      const std::size_t k = (start + i) % n;
      if (ready[k]) chosen = k;
    }
    if (chosen) {
      if (++detail::select_streak() < detail::kSelectBudget) co_return *chosen;
      // Let the worker's other tasks run, then look again.
      detail::select_streak() = 0;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      continue;
    }
    detail::select_streak() = 0;
    // The waits only park; dropping the losers costs nothing.
    (void)co_await boost::asio::experimental::make_parallel_group(
        boost::asio::co_spawn(ex, sources.wait_ready(), boost::asio::deferred)...)
        .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  }
}

template <Readiness... S>
Task<std::size_t> select(const S&... sources) {
  return select(detail::thread_random(), sources...);
}

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

namespace detail {
template <class T>
Task<> run_into(std::optional<Stored<T>>& out, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}
}  // namespace detail

// Runs `task` for at most `limit` on `clock`. Whichever ends first cancels
// the other: a failure of the task comes through at once, a task that
// overruns is cancelled where it waits and TimedOut is returned.
template <class T>
Task<Result<T, TimedOut>> timeout(Clock& clock, Clock::Duration limit, Task<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = clock.now() + limit;
  std::optional<detail::Stored<T>> out;
  auto [order, task_error, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::run_into<T>(out, std::move(task)),
                                boost::asio::deferred),
          boost::asio::co_spawn(ex, clock.sleep_until(deadline), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    if constexpr (std::is_void_v<T>) {
      co_return Result<T, TimedOut>();
    } else {
      co_return Result<T, TimedOut>(std::move(*out));
    }
  }
  // Our own cancellation ends the timer first; report it as such.
  if (timer_error) std::rethrow_exception(timer_error);
  co_return Result<T, TimedOut>(TimedOut{});
}

template <class T>
Task<Result<T, TimedOut>> timeout(Clock::Duration limit, Task<T> task) {
  return timeout<T>(system_clock(), limit, std::move(task));
}

}  // namespace tamba::core::rt
