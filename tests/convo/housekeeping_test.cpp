/*
 * Checks what one housekeeping pass removes from the cache: conversations that ended too long ago,
 * the least recent ones while the size is over budget, and free pages once enough have built up.
 * The tests prepare rows through the fixture or with raw SQL, run the pass with a chosen time, and
 * look at what is left. Sizes are measured from the database itself instead of being written down,
 * so the limits can be tried to the byte.
 */
#include <gtest/gtest.h>

#include <random>

#include "convo/convo_fixture.hpp"

namespace tamba::core::test_convo {
namespace {

// One day in milliseconds, the unit of the manual clock.
constexpr std::uint64_t kDay = 86'400'000;

v1::SessionInfo ended_info(std::string_view id, std::uint64_t at) {
  v1::SessionInfo s;
  s.id = std::string(id);
  s.conversation = std::string(kConv);
  s.ended_at_ms = at;
  return s;
}

TEST_F(ConvoTest, EndedConversationsExpireAfter30Days) {
  const std::uint64_t t0 = clock_.now_ms();
  start("running");
  start("stale");
  start("edge");
  start("opened");
  convo::convo_mark_ended(c(), kDev, ended_info("stale", t0));
  convo_mark_ended(c(), kDev, ended_info("edge", t0 + 1));
  convo_mark_ended(c(), kDev, ended_info("opened", t0));
  clock_.advance(std::chrono::milliseconds(5));
  convo::convo_touch_opened(c(), kDev, "opened");  // opened after its end: counts from then

  // The limit is 30 days inclusive. At this time "stale" is 30 days and 1 ms old and goes, while
  // "edge", which ended 1 ms later, is exactly 30 days old and stays. "opened" ended together with
  // "stale" but was touched at t0 + 5, so it counts as 4 ms short of 30 days.
  const std::uint64_t now = t0 + 30 * kDay + 1;
  convo::convo_cache_housekeeping(c(), now);
  EXPECT_TRUE(convo::convo_read_conv(c(), kDev, "running"));
  EXPECT_FALSE(convo::convo_read_conv(c(), kDev, "stale"));
  EXPECT_TRUE(convo::convo_read_conv(c(), kDev, "edge"));
  EXPECT_TRUE(convo::convo_read_conv(c(), kDev, "opened"));

  convo_cache_housekeeping(c(), now + 365 * kDay);
  EXPECT_TRUE(convo::convo_read_conv(c(), kDev, "running"));  // however old
  EXPECT_EQ(convo::convo_list_by_recency(c()).size(), 1u);
}

// Events whose text does not compress, about `bytes` in all.
convo::AgentEvents noisy(std::size_t count, std::size_t bytes, unsigned seed) {
  // A fixed seed gives the same text on every call, so a conversation can be rebuilt with the same
  // size.
  std::mt19937 gen(seed);
  convo::AgentEvents out;
  for (std::size_t i = 1; i <= count; ++i) {
    // The bytes are shared out evenly: 20,000 over 50 events makes 400 characters each.
    std::string text(bytes / count, ' ');
    for (auto& ch : text) ch = static_cast<char>('a' + gen() % 26);
    out.push_back(ev(i, text));
  }
  return out;
}

TEST_F(ConvoTest, BudgetDropsLeastRecentFirst) {
  for (std::string_view s : {"a", "b", "c"}) {
    start(s);
    // The seed is the session's letter, so the three conversations differ from each other but
    // repeat exactly in the rounds below.
    append(noisy(50, 20'000, static_cast<unsigned>(s[0])), s);
    clock_.advance(std::chrono::seconds(1));
  }
  auto blocks_of = [&](std::string_view s) {
    auto stmt = c().db.prepare("SELECT SUM(LENGTH(data)) FROM blocks WHERE session_id = ?1");
    stmt->bind(1, s);
    (void)*stmt->step();
    return *stmt->column_int64(0);
  };
  const std::int64_t total = convo::convo_cache_total_size(c());
  const std::int64_t a = blocks_of("a");
  const std::int64_t b = blocks_of("b");
  // Random letters carry about 4.7 bits each, so 20,000 of them cannot pack much below 11,700
  // bytes. A smaller sum would mean the text is not as random as the test needs.
  ASSERT_GT(a, 10'000);

  struct Case {
    // Deleting stops once the running total is no more than the budget. At total - a, dropping "a"
    // lands exactly on it and "b" stays; one byte less and "b" goes too.
    std::int64_t budget;
    // Sessions left after the pass, most recent first.
    std::vector<std::string> kept;
  };
  // The running total is the full size less the block bytes of each deleted
  // conversation; its description's bytes are not subtracted.
  const std::vector<Case> cases = {
      {total, {"c", "b", "a"}},
      {total - a, {"c", "b"}},
      {total - a - 1, {"c"}},
      {total - a - b, {"c"}},
      {0, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.budget);
    // Each case starts from the same contents. The clock keeps moving on, so "a" is again the
    // least recent.
    convo::convo_cache_clear(c());
    for (std::string_view s : {"a", "b", "c"}) {
      start(s);
      append(noisy(50, 20'000, static_cast<unsigned>(s[0])), s);
      clock_.advance(std::chrono::seconds(1));
    }
    // The budgets were worked out from the first round's sizes and hold just as long as each
    // rebuild matches it to the byte.
    ASSERT_EQ(convo_cache_total_size(c()), total);
    c().budget_bytes = k.budget;
    // None of these conversations has ended, so expiry plays no part and what disappears is due to
    // the budget.
    convo::convo_cache_housekeeping(c(), clock_.now_ms());
    std::vector<std::string> kept;
    for (const auto& conv : convo::convo_list_by_recency(c())) kept.push_back(conv.info.id);
    EXPECT_EQ(kept, k.kept);
  }
}

std::int64_t pragma(convo::ConvoCache& c, const char* name) {
  auto stmt = c.db.prepare(std::string("PRAGMA ") + name);
  (void)*stmt->step();
  return *stmt->column_int64(0);
}

TEST_F(ConvoTest, CompactsOnlyWhenEnoughIsFree) {
  constexpr int kMiB = 1 << 20;
  // Thirty rows, each just under 1 MiB, so the number of rows deleted is roughly the number of MiB
  // freed.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(c().db
                    .exec("INSERT INTO blocks VALUES ('d', 's', " + std::to_string(i) + ", " +
                          std::to_string(i) + ", zeroblob(" + std::to_string(kMiB - 512) + "))")
                    .ok());
  }
  // Deleted rows leave their pages on the free list inside the file, so this product is the space
  // that a VACUUM could give back.
  auto free_bytes = [&] { return pragma(c(), "page_size") * pragma(c(), "freelist_count"); };
  // Frees rows 0 to 6, about 7 MiB, which is just short of the 8 MiB that sets off compaction.
  ASSERT_TRUE(c().db.exec("DELETE FROM blocks WHERE first < 7").ok());
  ASSERT_LT(free_bytes(), 8 * kMiB);
  ASSERT_GT(free_bytes(), 6 * kMiB);
  convo::convo_cache_housekeeping(c(), clock_.now_ms());
  EXPECT_GT(free_bytes(), 6 * kMiB);  // 7 MiB free: no VACUUM

  // Rows 7 and 8 go as well, which brings the free space to about 9 MiB.
  ASSERT_TRUE(c().db.exec("DELETE FROM blocks WHERE first < 9").ok());
  ASSERT_GE(free_bytes(), 8 * kMiB);
  const auto pages = pragma(c(), "page_count");
  convo_cache_housekeeping(c(), clock_.now_ms());
  // VACUUM rebuilds the file without free pages, so the list is empty and the page count has
  // dropped.
  EXPECT_EQ(free_bytes(), 0);
  EXPECT_LT(pragma(c(), "page_count"), pages);
  // The checkpoint truncated the log.
  std::error_code ec;
  // With an error code argument a missing file gives the largest value instead of throwing, so
  // this also requires the log to exist.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "conversations.db-wal", ec), 0u);
}

}  // namespace
}  // namespace tamba::core::test_convo
