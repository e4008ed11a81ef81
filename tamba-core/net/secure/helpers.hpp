// A few threads that help seal or open the frames of one batch at the same
// time: a frame's nonce is fixed before it is sealed or opened, so frames
// need not be done in order. The caller works too and returns only once
// every step is done, so the work may borrow from its stack. A helper with
// nothing to do sleeps; it is woken only for work worth sharing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace tamba::core {
namespace secure {

// Bytes that sharing must move off the caller's core to pay for waking
// helpers: a whole batch of the link's. Measured on a loaded machine,
// sharing a 64 KiB batch of four pieces cost more CPU in wake-ups than it
// saved and slowed transfers; a large envelope of many full frames gains.
inline constexpr std::size_t kShareFrom = 65536;

// Helpers beside the caller: one fewer than the CPUs this process may run
// on, at most three.
unsigned helpers_count() noexcept;

// Whether handing out steps of these sizes pays: what is left beside the
// largest (which one core does alone anyway) is at least kShareFrom. A
// batch holding one 64 KiB frame and a small one is not shared, nor one
// of four bulk pieces.
bool split_pays(std::span<const std::size_t> sizes) noexcept;

// Runs `step(context, i)` once for every i in [0, count), on the calling
// thread and, when `share`, on helpers that are free; returns when all
// have run. `step` must not throw.
void helpers_run(std::size_t count, void (*step)(void* context, std::size_t i), void* context,
                 bool share);

// Typed form for a callable taking the index.
template <class F>
void helpers_for(std::size_t count, bool share, F& f) {
  helpers_run(
      count, [](void* c, std::size_t i) { (*static_cast<F*>(c))(i); }, &f, share);
}

// Steps handed to the helpers now and finished later: the caller goes on
// with other work while free helpers take them, and `finish` runs what is
// left and waits for the rest. Dropping it unfinished stops what no helper
// began and waits for the steps under way.
class HelpersBatch {
 public:
  HelpersBatch() noexcept;
  HelpersBatch(HelpersBatch&&) noexcept;
  HelpersBatch& operator=(HelpersBatch&&) noexcept;
  ~HelpersBatch();

  // Offers `count` runs of `step(i)`, which it keeps; false (nothing
  // offered) when there are no helpers or a batch is already posted.
  // `step` must not throw.
  bool post(std::size_t count, std::function<void(std::size_t)> step);
  // Whether steps were posted and not yet finished.
  bool posted() const noexcept { return job_ != nullptr; }
  // Runs the steps no helper took, on the caller, and returns once every
  // step has run.
  void finish() noexcept;

  struct Job;

 private:
  void drop() noexcept;
  std::unique_ptr<Job> job_;
};

}  // namespace secure
}  // namespace tamba::core
