/*
 * Runs handlers on a fixed set of worker threads and blocking jobs on a separate pool that grows
 * on demand. Thread-locals tell code which executor it is running under: workers set them for
 * their whole life, while a pool thread gets an executor only for the span of a
 * CurrentExecutorScope. The pool's queue, thread lists and counters are shared under one mutex,
 * which is released while a job runs or a thread is joined.
 */
#include "tamba-core/runtime/rt/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <typeinfo>

#include <boost/system/system_error.hpp>

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::rt {
namespace {

constexpr std::string_view kTarget = "tamba_core::rt";
constexpr std::size_t kMaxBlockingThreads = 64;
constexpr auto kBlockingIdle = std::chrono::seconds(10);

thread_local Executor* t_current = nullptr;
// Set only by run_worker, so a pool thread has a current executor yet does not count as a worker,
// and block_on is allowed there.
thread_local bool t_worker = false;

void name_thread(const std::string& name) {
  // The kernel keeps at most 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Runtime::Runtime(unsigned workers, std::string thread_name)
    : work_(ctx_.get_executor()), name_(std::move(thread_name)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(); });
}

Runtime::~Runtime() {
  // Dropping the work guard alone would let run() continue until pending work was finished; stop()
  // makes the workers return without draining it, so the joins can end.
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

void Runtime::run_worker() {
  name_thread(name_);
  Executor ex = ctx_.get_executor();
  t_current = &ex;
  t_worker = true;
  // An exception leaves run() without stopping the context, so the loop can enter it again with no
  // restart. A normal return means stopped or out of work, and ends the thread.
  for (;;) {
    try {
      ctx_.run();
      break;
    } catch (const std::exception& e) {
      // A raw handler threw; tasks never do (their failures are kept).
      log::error(kTarget, "handler failed", {{"error", e.what()}});
    } catch (...) {
      log::error(kTarget, "handler failed", {{"error", "unknown exception"}});
    }
  }
  t_current = nullptr;
  t_worker = false;
}

Runtime& core_runtime() {
  // Never destroyed: the core lives until the process exits.
  static Runtime* rt = new Runtime(2, "tamba-core");
  return *rt;
}

Executor current_executor() {
  if (t_current != nullptr) return *t_current;
  return core_runtime().executor();
}

namespace detail {

Executor plain_executor(const Executor& ex) {
  // Peels two layers, the TaskExecutor and then its strand; any other executor comes back
  // unchanged.
  if (const auto* task = ex.target<TaskExecutor>()) return task->inner().get_inner_executor();
  return ex;
}

bool on_worker_thread() noexcept { return t_worker; }

bool is_abort(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void report_lost_failure(const std::exception_ptr& e) noexcept {
  log::warn(kTarget, "detached task failed", {{"error", describe(e)}});
}

CurrentExecutorScope::CurrentExecutorScope(Executor ex) noexcept
    : saved_(t_current), ex_(std::move(ex)) {
  t_current = &ex_;
}
CurrentExecutorScope::~CurrentExecutorScope() { t_current = saved_; }

boost::asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

BlockingPool::~BlockingPool() { shutdown(); }

BlockingPool& blocking_pool(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<BlockingPool>(ctx);
}

void BlockingPool::submit(std::function<void()> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    finished.swap(finished_);
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_.size() < kMaxBlockingThreads) {
      // Started under mu_, so the new thread cannot pass its own lock before its entry is in
      // threads_, where it later looks itself up. With all 64 threads busy, a 65th job just stays
      // queued.
      std::thread t([this] { run_thread(); });
      auto id = t.get_id();
      threads_.emplace_back(id, std::move(t));
    }
  }
  for (auto& t : finished) t.join();
}

void BlockingPool::run_thread() {
  name_thread("tamba-blocking");
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty() && !stopped_) {
      ++idle_;
      bool woke = cv_.wait_for(lk, kBlockingIdle, [this] { return !jobs_.empty() || stopped_; });
      --idle_;
      // False means the time ran out with no job and no stop. The entry leaves threads_ under the
      // same lock, so the next submit sees the lower count.
      if (!woke) {
        // Idle too long: hand our thread object to whoever joins next.
        auto self = std::this_thread::get_id();
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
          if (it->first == self) {
            finished_.push_back(std::move(it->second));
            threads_.erase(it);
            break;
          }
        }
        return;
      }
    }
    if (stopped_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    // Destroys the job's captures before relocking; a destructor that called submit would
    // otherwise deadlock on mu_.
    job = nullptr;
    lk.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::pair<std::thread::id, std::thread>> threads;
  std::vector<std::thread> finished;
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Swapping the lists out lets the joins run unlocked, since exiting threads need mu_, and
    // makes a second call, from the destructor, find nothing to join.
    threads.swap(threads_);
    finished.swap(finished_);
    jobs.swap(jobs_);
    cv_.notify_all();
  }
  for (auto& t : threads) t.second.join();
  for (auto& t : finished) t.join();
}

}  // namespace detail
}  // namespace tamba::core::rt
