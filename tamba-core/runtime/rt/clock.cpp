/*
 * Supplies the system-backed and hand-driven clocks, and the system and seeded random sources.
 * Tasks sleeping on the manual clock park on a wait list in shared state; advance() moves the time
 * under that state's mutex, then wakes them to test their deadlines again. The number draws in
 * Random go through the virtual fill(), so a seeded source makes them repeatable. thread_random()
 * takes its seed from system_random() once per thread.
 */
#include "tamba-core/runtime/rt/clock.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::rt {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return Steady::now(); }

  std::uint64_t now_ms() const override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  Task<> sleep_until(TimePoint deadline) override {
    if (Steady::now() >= deadline) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  Task<> rest_until(TimePoint deadline) override {
    if (Steady::now() >= deadline) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error("tamba_core::rt", "random source failed", {{"errno", errno}});
        std::abort();
      }
      // getrandom may return fewer bytes than asked, so the next round continues where this one
      // stopped.
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

// Fallback for clocks that define only sleep_until: any system_error, cancellation included, ends
// the wait normally.
Task<> Clock::rest_until(TimePoint deadline) {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error&) {
  }
}

Clock& system_clock() {
  // Never destroyed: tasks of the core runtime still read it while the
  // process exits.
  static auto* clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(std::uint64_t wall_ms) : st_(std::make_shared<State>()) {
  st_->now = TimePoint{} + std::chrono::hours(1);
  st_->wall_ms = wall_ms;
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lk(st_->mu);
  return st_->now;
}

std::uint64_t ManualClock::now_ms() const {
  std::lock_guard lk(st_->mu);
  return st_->wall_ms;
}

Task<> ManualClock::sleep_until(TimePoint deadline) {
  // The coroutine holds its own reference, so the state outlives a ManualClock destroyed while the
  // task is parked.
  auto st = st_;
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  for (;;) {
    if (detail::cancelled(cs)) detail::throw_aborted();
    {
      std::lock_guard lk(st->mu);
      if (st->now >= deadline) co_return;
    }
    auto* s = st.get();
    co_await detail::park(st, &State::wait, [s, deadline] { return s->now >= deadline; });
  }
}

Task<> ManualClock::rest_until(TimePoint deadline) {
  auto st = st_;
  auto* s = st.get();
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->now >= deadline) co_return;
    }
    // The tuple form hands a cancelled wait back as an error code, so the loop ends without
    // throwing.
    auto [ec] = co_await detail::park(
        st, &State::wait, [s, deadline] { return s->now >= deadline; },
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

void ManualClock::advance(Duration d) {
  std::vector<detail::WaitHandler> waiters;
  {
    std::lock_guard lk(st_->mu);
    st_->now += d;
    st_->wall_ms += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    // Every sleeper looks again; those still early park anew.
    waiters = st_->wait.take_all();
  }
  // Woken after the lock is released, since each sleeper takes the same mutex to recheck its
  // deadline.
  detail::wake(std::move(waiters));
}

// Counts rest_until waits as well, since both park on the same list.
std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(st_->mu);
  return st_->wait.size();
}

std::uint64_t Random::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

double Random::unit() {
  // 53 random bits over 2^53 - 1, so both ends can come out.
  constexpr double kMax = static_cast<double>((std::uint64_t{1} << 53) - 1);
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly; all ones gives 1.0.
  return static_cast<double>(next_u64() >> 11) / kMax;
}

std::uint64_t Random::below(std::uint64_t n) {
  if (n == 0) return 0;
  // Reject the top sliver so every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t v = next_u64();
    // For n = 10, UINT64_MAX % 10 is 5, so the six highest values are redrawn and the rest split
    // evenly.
    if (v < limit) return v % n;
  }
}

Random& system_random() {
  static auto* random = new SystemRandom;  // outlives the runtime's tasks, as above
  return *random;
}

namespace detail {
Random& thread_random() {
  thread_local SeededRandom random(system_random().next_u64());
  return random;
}
}  // namespace detail

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lk(mu_);
  std::size_t i = 0;
  while (i < out.size()) {
    // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Low byte first; unused bytes of the last step are discarded, so fills of 3 and then 5 bytes
    // differ from one fill of 8.
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i)
      out[i] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

}  // namespace tamba::core::rt
