// Steps shared with the helper threads: each runs exactly once, and all
// have run when the call returns, also with several callers at once; work
// is shared only where the split pays, and the helpers fit the CPUs the
// process may use.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamba-core/net/secure/helpers.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;

TEST(Helpers, EveryStepRunsOnceBeforeTheCallReturns) {
  for (std::size_t count : {0u, 1u, 3u, 64u, 1000u}) {
    for (bool share : {false, true}) {
      SCOPED_TRACE(testing::Message() << count << " steps, shared " << share);
      std::vector<std::atomic<int>> runs(count);
      auto step = [&](std::size_t i) { runs[i].fetch_add(1); };
      helpers_for(count, share, step);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
}

TEST(Helpers, SeveralCallersAtOnceEachGetAllTheirSteps) {
  std::atomic<int> short_calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        // On the caller's stack: a helper still at work on return would
        // write into the next round's.
        int runs[16] = {};
        auto step = [&](std::size_t i) { ++runs[i]; };
        helpers_for(16, true, step);
        for (int r : runs)
          if (r != 1) short_calls.fetch_add(1);
        // Now and then the helpers fall asleep between two rounds.
        if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(short_calls.load(), 0);
}

TEST(Helpers, EverySleepingHelperJoinsAJobWithStepsForAll) {
  const std::size_t threads = helpers_count() + 1;
  if (threads == 1) GTEST_SKIP() << "one CPU: no helpers";
  // Each step holds its thread until one is running on every thread, so
  // the call returns in time only if every helper, asleep before, joins.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<std::size_t> inside{0};
  std::atomic<bool> all{false};
  auto step = [&](std::size_t) {
    if (inside.fetch_add(1) + 1 == threads) all = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!all && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  helpers_for(threads, true, step);
  EXPECT_TRUE(all.load());
}

TEST(Helpers, APostedBatchRunsEachStepOnceByItsFinishAndADroppedOneNoneAfter) {
  // Several batches posted at once, finished in turn while helpers take
  // their steps, and batches dropped unfinished: a step never runs twice,
  // all have run once `finish` returns, and none starts once a dropped
  // batch is gone (its counters live no longer than it).
  for (int round = 0; round < 50; ++round) {
    std::vector<std::vector<std::atomic<int>>> runs(4);
    std::vector<HelpersBatch> batches(4);
    for (std::size_t b = 0; b < batches.size(); ++b) {
      runs[b] = std::vector<std::atomic<int>>(64);
      auto& mine = runs[b];
      const bool posted = batches[b].post(mine.size(), [&mine](std::size_t i) { mine[i]++; });
      EXPECT_EQ(posted, helpers_count() > 0);
      EXPECT_FALSE(batches[b].post(1, [](std::size_t) {}));  // one batch at a time
    }
    for (std::size_t b = 0; b < batches.size(); ++b) {
      batches[b].finish();
      EXPECT_FALSE(batches[b].posted());
      for (std::size_t i = 0; helpers_count() > 0 && i < runs[b].size(); ++i)
        ASSERT_EQ(runs[b][i].load(), 1) << b << " " << i;
    }
    auto dropped = std::make_unique<std::atomic<int>[]>(1000);
    {
      HelpersBatch batch;
      batch.post(1000, [&dropped](std::size_t i) { dropped[i]++; });
    }
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_LE(dropped[i].load(), 1) << i;
  }
}

TEST(Helpers, ASplitPaysOnlyWithEnoughBesideTheLargestStep) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool pays;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"one whole frame", {65535}, false},
      {"a 64 KiB envelope: one full frame and a few bytes", {65535, 40}, false},
      {"four bulk pieces", {16530, 16530, 16530, 16530}, false},
      {"three full frames", {65535, 65535, 65535}, true},
      {"a large envelope's frames", std::vector<std::size_t>(16, 65535), true},
      {"small frames only", {100, 200, 300}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_pays(c.sizes), c.pays);
  }
}

TEST(Helpers, AsManyAsTheAllowedCpusLessTheCaller) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_EQ(helpers_count(), std::min(3u, cpus - 1));
}

}  // namespace
