#include "tamba-core/net/secure/helpers.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tamba::core {
namespace secure {

struct HelpersBatch::Job {
  std::size_t count;
  void (*step)(void*, std::size_t);
  void* context;
  std::atomic<std::size_t> next{0};
  std::atomic<int> users{0};               // helpers that hold the job
  std::function<void(std::size_t)> owned;  // a posted batch's steps
};

namespace {

constexpr unsigned kMostHelpers = 3;
// A helper that finds no work looks again for this long before it sleeps:
// the caller of a shared job posts its steps within it, and no longer
// spinning costs no core when the link is idle.
constexpr auto kLookFor = std::chrono::microseconds(2);

using Job = HelpersBatch::Job;

// Takes and runs steps until none is left.
void work(Job& job) {
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    job.step(job.context, i);
  }
}

unsigned allowed_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

class Helpers {
 public:
  Helpers() {
    const unsigned cpus = allowed_cpus();
    count_ = std::min(kMostHelpers, cpus - 1);
    for (unsigned i = 0; i < count_; ++i) std::thread([this] { help(); }).detach();
  }

  unsigned count() const noexcept { return count_; }

  void offer(Job& job) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(&job);
      queued_.store(jobs_.size(), std::memory_order_release);
      wake = sleeping_ > 0;
    }
    if (wake) cv_.notify_all();
  }

  // Takes the job back; once this returns no helper touches it. A helper
  // that holds it is running its last step.
  void withdraw(Job& job) {
    {
      std::lock_guard lk(mu_);
      auto it = std::find(jobs_.begin(), jobs_.end(), &job);
      if (it != jobs_.end()) jobs_.erase(it);
      queued_.store(jobs_.size(), std::memory_order_release);
    }
    while (job.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  Job* take_locked() {
    while (!jobs_.empty()) {
      Job* job = jobs_.front();
      if (job->next.load(std::memory_order_relaxed) < job->count) {
        job->users.fetch_add(1, std::memory_order_acq_rel);
        return job;
      }
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
    }
    return nullptr;
  }

  [[noreturn]] void help() {
    for (;;) {
      Job* job = nullptr;
      const auto until = std::chrono::steady_clock::now() + kLookFor;
      // While looking, the lock is taken only once a job is there, so
      // helpers looking do not keep the caller from posting or taking one back.
      do {
        if (queued_.load(std::memory_order_acquire) == 0) continue;
        std::lock_guard lk(mu_);
        job = take_locked();
      } while (!job && std::chrono::steady_clock::now() < until);
      if (!job) {
        std::unique_lock lk(mu_);
        ++sleeping_;
        cv_.wait(lk, [&] { return (job = take_locked()) != nullptr; });
        --sleeping_;
      }
      work(*job);
      job->users.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock
  int sleeping_ = 0;
  unsigned count_ = 0;
};

// Never destroyed: links may still seal while the process exits.
Helpers& helpers() {
  static Helpers* h = new Helpers;
  return *h;
}

}  // namespace

HelpersBatch::HelpersBatch() noexcept = default;
HelpersBatch::HelpersBatch(HelpersBatch&&) noexcept = default;
HelpersBatch& HelpersBatch::operator=(HelpersBatch&& o) noexcept {
  if (this != &o) {
    drop();
    job_ = std::move(o.job_);
  }
  return *this;
}
HelpersBatch::~HelpersBatch() { drop(); }

bool HelpersBatch::post(std::size_t count, std::function<void(std::size_t)> step) {
  if (job_ || count == 0 || helpers().count() == 0) return false;
  job_ = std::make_unique<Job>();
  job_->count = count;
  job_->owned = std::move(step);
  job_->context = &job_->owned;
  job_->step = [](void* c, std::size_t i) {
    (*static_cast<std::function<void(std::size_t)>*>(c))(i);
  };
  helpers().offer(*job_);
  return true;
}

void HelpersBatch::finish() noexcept {
  if (!job_) return;
  work(*job_);
  helpers().withdraw(*job_);
  job_.reset();
}

void HelpersBatch::drop() noexcept {
  if (!job_) return;
  // No step starts after this; those under way end first.
  job_->next.store(job_->count, std::memory_order_relaxed);
  helpers().withdraw(*job_);
  job_.reset();
}

unsigned helpers_count() noexcept { return helpers().count(); }

bool split_pays(std::span<const std::size_t> sizes) noexcept {
  std::size_t total = 0, largest = 0;
  for (std::size_t n : sizes) {
    total += n;
    largest = std::max(largest, n);
  }
  return total - largest >= kShareFrom;
}

void helpers_run(std::size_t count, void (*step)(void*, std::size_t), void* context, bool share) {
  Job job{count, step, context, {}, {}, {}};
  if (count <= 1 || !share || helpers().count() == 0) {
    work(job);
    return;
  }
  Helpers& h = helpers();
  h.offer(job);
  work(job);
  h.withdraw(job);
}

}  // namespace secure
}  // namespace tamba::core
