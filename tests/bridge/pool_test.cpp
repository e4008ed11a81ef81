#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tamba-ffi/bridge/handler.hpp"

namespace tamba::ffi::bridge {
namespace {

using namespace std::chrono_literals;

// Every processor gets a pool thread: as many blocking jobs as there are
// processors all run at once, each waiting for the others.
TEST(BridgePool, OneThreadPerProcessorRunsJobsSideBySide) {
  struct Meeting {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t started = 0, met = 0;
  };
  const std::size_t n = available_processors();
  ASSERT_GE(n, 1u);
  auto m = std::make_shared<Meeting>();  // jobs may outlive a failed test
  for (std::size_t k = 0; k < n; ++k) {
    Handler::get().queue([m, n] {
      std::unique_lock held(m->lock);
      ++m->started;
      m->changed.notify_all();
      if (m->changed.wait_for(held, 5s, [&] { return m->started >= n; })) ++m->met;
      m->changed.notify_all();
    });
  }
  std::unique_lock held(m->lock);
  EXPECT_TRUE(m->changed.wait_for(held, 10s, [&] { return m->met == n; }))
      << m->started << " of " << n << " jobs ran at once";
}

}  // namespace
}  // namespace tamba::ffi::bridge
