#include "tamba-ffi/bridge/handler.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi::bridge {

namespace {
constexpr std::size_t kExecutorThreads = 2;
}  // namespace

std::size_t available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

struct Handler::Impl {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  std::size_t pool_threads = 0;

  boost::asio::io_context executor{static_cast<int>(kExecutorThreads)};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep;

  std::mutex waiters_lock;
  std::unordered_map<std::int32_t, std::function<void(std::vector<std::uint8_t>)>> waiters;

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock held(lock);
        ready.wait(held, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();  // jobs capture their own failures
    }
  }
};

Handler::Handler() : impl_(new Impl) {
  impl_->keep.emplace(impl_->executor.get_executor());
  impl_->pool_threads = available_processors();
  for (std::size_t k = 0; k < impl_->pool_threads; ++k) {
    std::thread t([impl = impl_] { impl->work(); });
    pthread_setname_np(t.native_handle(),
                       ("bridge-pool-" + std::to_string(k)).substr(0, 15).c_str());
    t.detach();
  }
  for (std::size_t k = 0; k < kExecutorThreads; ++k) {
    std::thread t([impl = impl_] {
      for (;;) {
        try {
          impl->executor.run();
          return;
        } catch (...) {
          // Tasks capture their own failures; keep the thread serving.
        }
      }
    });
    pthread_setname_np(t.native_handle(), "bridge-async");
    t.detach();
  }
}

Handler& Handler::get() {
  // Never destroyed: its threads run until the process ends.
  static Handler* handler = [] {
    auto* h = new Handler();
    install_builtin_bodies();
    return h;
  }();
  return *handler;
}

void Handler::queue(std::function<void()> job) {
  {
    std::lock_guard held(impl_->lock);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->ready.notify_one();
}

boost::asio::io_context& Handler::executor() noexcept { return impl_->executor; }

std::size_t Handler::pool_threads() const noexcept { return impl_->pool_threads; }

void Handler::deliver(std::int32_t call_id, std::vector<std::uint8_t> output) {
  std::function<void(std::vector<std::uint8_t>)> waiter;
  {
    std::lock_guard held(impl_->waiters_lock);
    auto it = impl_->waiters.find(call_id);
    if (it == impl_->waiters.end()) return;
    waiter = std::move(it->second);
    impl_->waiters.erase(it);
  }
  waiter(std::move(output));
}

void Handler::expect(std::int32_t call_id, std::function<void(std::vector<std::uint8_t>)> waiter) {
  std::lock_guard held(impl_->waiters_lock);
  impl_->waiters[call_id] = std::move(waiter);
}

}  // namespace tamba::ffi::bridge
