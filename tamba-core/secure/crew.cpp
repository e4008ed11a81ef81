#include "tamba-core/secure/crew.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace tamba::core {
namespace {

// Helpers beside the caller: two more cores are what it takes for sealing
// (or opening) to keep up with a loopback socket.
constexpr unsigned kHelpers = 3;
// Looks for more work before a helper sleeps: a busy link hands the next
// batch over within this time, and a sleeping helper is slow to wake.
constexpr int kSpins = 100000;

struct Job {
  std::size_t count;
  void (*step)(void*, std::size_t);
  void* context;
  std::atomic<std::size_t> next{0};
  std::atomic<int> users{0};  // helpers that hold the job
};

// Takes and runs steps until none is left.
void work(Job& job) {
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    job.step(job.context, i);
  }
}

class Crew {
 public:
  Crew() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned n = cores > 1 ? std::min(kHelpers, cores - 1) : 0;
    for (unsigned i = 0; i < n; ++i) std::thread([this] { help(); }).detach();
    helpers_ = n;
  }

  bool empty() const noexcept { return helpers_ == 0; }

  void offer(Job& job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(&job);
      posted_.fetch_add(1, std::memory_order_release);
    }
    if (sleeping_.load(std::memory_order_acquire) > 0) cv_.notify_all();
  }

  // Takes the job back; once this returns no helper touches it.
  void withdraw(Job& job) {
    {
      std::lock_guard lk(mu_);
      auto it = std::find(jobs_.begin(), jobs_.end(), &job);
      if (it != jobs_.end()) jobs_.erase(it);
    }
    while (job.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  Job* take() {
    std::lock_guard lk(mu_);
    while (!jobs_.empty()) {
      Job* job = jobs_.front();
      if (job->next.load(std::memory_order_relaxed) < job->count) {
        job->users.fetch_add(1, std::memory_order_acq_rel);
        return job;
      }
      jobs_.pop_front();
    }
    return nullptr;
  }

  [[noreturn]] void help() {
    for (;;) {
      if (Job* job = take()) {
        work(*job);
        job->users.fetch_sub(1, std::memory_order_acq_rel);
        continue;
      }
      const std::uint64_t seen = posted_.load(std::memory_order_acquire);
      bool more = false;
      for (int i = 0; i < kSpins && !more; ++i)
        more = posted_.load(std::memory_order_acquire) != seen;
      if (more) continue;
      std::unique_lock lk(mu_);
      sleeping_.fetch_add(1, std::memory_order_acq_rel);
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      sleeping_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<int> sleeping_{0};
  unsigned helpers_ = 0;
};

// Never destroyed: links may still seal while the process exits.
Crew& crew() {
  static Crew* c = new Crew;
  return *c;
}

}  // namespace

void crew_run(std::size_t count, void (*step)(void*, std::size_t), void* context, bool share) {
  Job job{count, step, context};
  if (count <= 1 || !share) {
    work(job);
    return;
  }
  Crew& c = crew();
  const bool shared = !c.empty();
  if (shared) c.offer(job);
  work(job);
  if (shared) c.withdraw(job);
}

}  // namespace tamba::core
