// Steps shared with the helper threads: each runs exactly once, and all
// have run when the call returns, also with several callers at once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamba-core/secure/crew.hpp"

namespace {

using namespace tamba::core;

TEST(Crew, EveryStepRunsOnceBeforeTheCallReturns) {
  for (std::size_t count : {0u, 1u, 3u, 64u, 1000u}) {
    for (bool share : {false, true}) {
      SCOPED_TRACE(testing::Message() << count << " steps, shared " << share);
      std::vector<std::atomic<int>> runs(count);
      auto step = [&](std::size_t i) { runs[i].fetch_add(1); };
      crew_for(count, share ? kCrewShareFrom : 0, step);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
}

TEST(Crew, SeveralCallersAtOnceEachGetAllTheirSteps) {
  std::atomic<int> short_calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        // On the caller's stack: a helper still at work on return would
        // write into the next round's.
        int runs[16] = {};
        auto step = [&](std::size_t i) { ++runs[i]; };
        crew_for(16, kCrewShareFrom, step);
        for (int r : runs)
          if (r != 1) short_calls.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(short_calls.load(), 0);
}

}  // namespace
