// Runtimes, tasks and task handles, and the blocking pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/rt/wait.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::rt {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// A pool of worker threads running one io_context. Destroying it stops the
// workers and joins them; tasks that are still parked are not resumed.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, std::string thread_name = "tamba-core");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() noexcept { return ctx_.get_executor(); }
  boost::asio::io_context& context() noexcept { return ctx_; }

 private:
  void run_worker();

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::string name_;
  std::vector<std::thread> threads_;
};

// The process-wide core runtime: two workers named "tamba-core", built on
// first use and kept until the process exits.
Runtime& core_runtime();

// The runtime of the calling worker or blocking-pool thread; elsewhere the
// core runtime's.
Executor current_executor();

// The executor every task runs on: a strand of its own (so the task's
// steps, its abort and its cancellation hooks never run at the same time)
// that installs the task's language override around each step. The
// override then follows the task across worker threads and over handlers
// that other tasks run inline; a task without a language clears any
// override it would otherwise inherit.
class TaskExecutor {
 public:
  using Inner = boost::asio::strand<Executor>;

  TaskExecutor(Inner inner, std::optional<i18n::Lang> lang) noexcept
      : inner_(std::move(inner)), lang_(lang) {}

  const Inner& inner() const noexcept { return inner_; }
  std::optional<i18n::Lang> lang() const noexcept { return lang_; }

  // clang-format off
  template <class P>
    requires boost::asio::can_query<const Inner&, P>::value
  decltype(auto) query(const P& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, P>::value) {
    return boost::asio::query(inner_, p);
  }

  template <class P>
    requires boost::asio::can_require<const Inner&, P>::value
  TaskExecutor require(const P& p) const {
    return TaskExecutor(boost::asio::require(inner_, p), lang_);
  }

  template <class P>
    requires boost::asio::can_prefer<const Inner&, P>::value
  TaskExecutor prefer(const P& p) const {
    return TaskExecutor(boost::asio::prefer(inner_, p), lang_);
  }
  // clang-format on

  template <class F>
  void execute(F&& f) const {
    inner_.execute([lang = lang_, f = std::forward<F>(f)]() mutable {
      i18n::LangOverride scope(lang);
      std::move(f)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.lang_ == b.lang_;
  }

 private:
  Inner inner_;
  std::optional<i18n::Lang> lang_;
};

namespace detail {

// The plain executor below a task's executor, so tasks spawned from tasks
// do not nest strands.
Executor plain_executor(const Executor& ex);

inline TaskExecutor task_executor(const Executor& ex, std::optional<i18n::Lang> lang) {
  return TaskExecutor(boost::asio::make_strand(plain_executor(ex)), lang);
}

// Whether the calling thread is a runtime worker (blocking there on a
// task of the same runtime could stall it).
bool on_worker_thread() noexcept;

bool is_abort(const std::exception_ptr& e) noexcept;
void report_lost_failure(const std::exception_ptr& e) noexcept;

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

struct TaskCore {
  explicit TaskCore(TaskExecutor ex) : executor(std::move(ex)) {}

  std::mutex mu;
  bool done = false;
  bool detached = false;
  bool joined = false;
  std::exception_ptr error;
  WaitList wait;
  // Emitted and wired only on the task's strand.
  boost::asio::cancellation_signal signal;
  TaskExecutor executor;

  void finish(std::exception_ptr e) {
    bool lost = false;
    std::vector<WaitHandler> waiters;
    {
      std::lock_guard lk(mu);
      done = true;
      error = e;
      waiters = wait.take_all();
      lost = detached && e && !is_abort(e);
    }
    wake(std::move(waiters));
    if (lost) report_lost_failure(e);
  }
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<Stored<T>> value;
};

template <class T>
Task<> run_task(std::shared_ptr<TaskState<T>> st, Task<T> task) {
  // Never start inside spawn(): the spawner may hold a lock the task needs.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    T v = co_await std::move(task);
    std::lock_guard lk(st->mu);
    st->value.emplace(std::move(v));
  }
}

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task (a failure of a
// detached task is logged). Await `join()` once for the result.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // Cancels the task where it waits: a pending socket operation, timer,
  // channel or clock wait ends with operation_aborted, and so does every
  // later wait of the task. Work already handed to the blocking pool
  // finishes first (it may borrow from the task). Safe from any thread.
  void abort() const {
    if (!st_) return;
    boost::asio::post(st_->executor,
                      [st = st_] { st->signal.emit(boost::asio::cancellation_type::terminal); });
  }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->done;
  }

  // The task's result; rethrows what the task threw (operation_aborted
  // after an abort that the task did not absorb).
  Task<T> join() {
    auto st = st_;
    if (!st) throw std::logic_error("join on an empty task handle");
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (detail::cancelled(cs)) detail::throw_aborted();
      {
        std::lock_guard lk(st->mu);
        if (st->done) {
          st->joined = true;
          break;
        }
      }
      co_await detail::park(std::static_pointer_cast<detail::TaskCore>(st), &detail::TaskCore::wait,
                            [c = st.get()] { return c->done; });
    }
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<T>) {
      std::lock_guard lk(st->mu);
      co_return std::move(*st->value);
    }
  }

  // For select(): ready once the task has ended.
  bool ready() const { return is_finished(); }
  Task<> wait_ready() const {
    auto st = std::static_pointer_cast<detail::TaskCore>(st_);
    if (!st) co_return;
    co_await detail::park_quiet(st, &detail::TaskCore::wait, [c = st.get()] { return c->done; });
  }

 private:
  void detach() noexcept {
    if (!st_) return;
    std::exception_ptr lost;
    {
      std::lock_guard lk(st_->mu);
      st_->detached = true;
      if (st_->done && !st_->joined && st_->error && !detail::is_abort(st_->error))
        lost = st_->error;
    }
    if (lost) detail::report_lost_failure(lost);
    st_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {
template <class T>
JoinHandle<T> spawn_task(TaskExecutor ex, Task<T> task) {
  auto st = std::make_shared<TaskState<T>>(ex);
  auto slot = st->signal.slot();
  boost::asio::co_spawn(
      ex, run_task<T>(st, std::move(task)),
      boost::asio::bind_cancellation_slot(slot, [st](std::exception_ptr e) { st->finish(e); }));
  return JoinHandle<T>(std::move(st));
}
}  // namespace detail

// Starts `task` on `ex` (a runtime's executor or the current task's). The
// task starts later on a worker, never inside this call, and sees no
// language override.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  return detail::spawn_task<T>(detail::task_executor(ex, std::nullopt), std::move(task));
}

// Like spawn, but every step of the task sees the language that is in
// force for the caller now (i18n_current_lang), whatever is set later.
template <class T>
JoinHandle<T> spawn_with_lang(const Executor& ex, Task<T> task) {
  return detail::spawn_task<T>(detail::task_executor(ex, i18n::i18n_current_lang()),
                               std::move(task));
}
template <class T>
JoinHandle<T> spawn_with_lang(Task<T> task) {
  return spawn_with_lang<T>(current_executor(), std::move(task));
}

// Starts `task` on the calling task's own strand, with its language, so two
// tasks sharing one socket never touch it from two strands.
template <class T>
Task<JoinHandle<T>> spawn_beside(Task<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (const auto* own = ex.template target<TaskExecutor>()) {
    co_return detail::spawn_task<T>(TaskExecutor(own->inner(), own->lang()), std::move(task));
  }
  co_return spawn(ex, std::move(task));
}

namespace detail {

// Threads for blocking work, one pool per execution context. Grows on
// demand up to a cap; idle threads leave after a while.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit BlockingPool(boost::asio::execution_context& ctx);
  ~BlockingPool() override;

  void submit(std::function<void()> job);

 private:
  void shutdown() override;
  void run_thread();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::pair<std::thread::id, std::thread>> threads_;
  std::vector<std::thread> finished_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

BlockingPool& blocking_pool(const Executor& ex);

// Makes a blocking thread look like its runtime to current_executor().
class CurrentExecutorScope {
 public:
  explicit CurrentExecutorScope(Executor ex) noexcept;
  ~CurrentExecutorScope();
  CurrentExecutorScope(const CurrentExecutorScope&) = delete;
  CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;

 private:
  Executor* saved_;
  Executor ex_;
};

template <class R>
struct BlockingCall {
  std::optional<Stored<R>> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `fn` on the blocking pool of the current runtime and resumes with
// its result (or rethrows what it threw). `fn` sees the caller's language.
// Not cancellable: an abort takes effect once `fn` has returned, so `fn`
// may safely borrow from the awaiting task.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  Executor ex = co_await boost::asio::this_coro::executor;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  auto lang = i18n::current_override();
  auto& pool = detail::blocking_pool(ex);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        struct Job {
          F fn;
          std::optional<i18n::Lang> lang;
          Executor ex;
          std::shared_ptr<detail::BlockingCall<R>> call;
          boost::asio::any_completion_handler<void()> done;
        };
        auto job = std::make_shared<Job>(
            Job{std::move(fn), lang, ex, call,
                boost::asio::any_completion_handler<void()>(std::move(handler))});
        pool.submit([job] {
          {
            detail::CurrentExecutorScope scope(detail::plain_executor(job->ex));
            i18n::LangOverride lang_scope(job->lang);
            try {
              if constexpr (std::is_void_v<R>) {
                job->fn();
              } else {
                job->call->value.emplace(job->fn());
              }
            } catch (...) {
              job->call->error = std::current_exception();
            }
          }
          // Back on the awaiting task's own executor.
          boost::asio::post(job->ex, [job] { std::move(job->done)(); });
        });
      },
      boost::asio::use_awaitable);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

// Runs `task` on `ex` and waits for it on this thread. For threads outside
// the runtime (callers of synchronous operations, tests); calling it on a
// runtime worker throws std::logic_error instead of stalling the worker.
template <class T>
T block_on(const Executor& ex, Task<T> task) {
  if (detail::on_worker_thread()) throw std::logic_error("block_on on a runtime worker");
  auto promise = std::make_shared<std::promise<detail::Stored<T>>>();
  auto future = promise->get_future();
  auto wrap = [](Task<T> t, std::shared_ptr<std::promise<detail::Stored<T>>> p) -> Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value(Unit{});
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  spawn(ex, wrap(std::move(task), promise));
  if constexpr (std::is_void_v<T>) {
    future.get();
  } else {
    return future.get();
  }
}

}  // namespace tamba::core::rt
