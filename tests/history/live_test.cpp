// A conversation synced over a live link to the stand-in computer, whose
// session s1 carries a scripted conversation of 500 events, into a cache
// file that a second start reads back.
#include <gtest/gtest.h>

#include "log/temp_dir.hpp"
#include "support/live_link.hpp"
#include "tamba-core/session/history/history.hpp"
#include "tamba-core/session/history/sync.hpp"

namespace tamba::testing {
namespace {

namespace v1 = proto::v1;
constexpr std::string_view kDev = "DEVICEAAAAAAAAAA";
const std::vector<std::uint8_t> kKey(32, 4);

class HistoryLive : public ::testing::Test {
 protected:
  HistoryLive()
      : live_({"--link", "--shell", "--files-root", dir_.path().string(), "--conversation", "500"},
              inbox_.hook()) {}

  convo::ConvoCache open_cache() {
    return std::move(convo::convo_cache_open(dir_.path() / "conversations.db", kKey)).value();
  }
  void send(std::optional<Envelope> env) {
    if (env) (void)live_.senders.main.try_send(std::move(*env));
  }
  v1::AgentSubscribe attach(history::ConvoView& v, convo::ConvoCache& cache) {
    send(history::convo_attach_msg(v, "Laptop", 1, core::rt::system_clock().now()));
    auto env = inbox_.next(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(env && env->body.attached());
    auto sub = history::convo_on_attached(v, &cache);
    const v1::AgentSubscribe out = *sub.body.agent_subscribe();
    send(std::move(sub));
    return out;
  }
  // Batches stored until one asks for no background fill.
  std::vector<v1::AgentEvents> sync(history::ConvoView& v, convo::ConvoCache& cache) {
    std::vector<v1::AgentEvents> pages;
    for (bool more = true; more;) {
      auto env = inbox_.next(std::chrono::steady_clock::now() + 10s);
      if (!env || !env->body.agent_events()) {
        ADD_FAILURE() << "no events";
        break;
      }
      auto stored = history::convo_store_events(v, &cache, *env->body.agent_events());
      pages.push_back(std::move(stored.page));
      more = stored.fill.has_value();
      send(std::move(stored.fill));
    }
    return pages;
  }

  tamba::test::TempDir dir_;
  StreamInbox inbox_;
  LiveLink live_;
};

TEST_F(HistoryLive, EventsReachTheCacheAndASecondStartAsksOnlyForNewerOnes) {
  {
    auto cache = open_cache();
    convo::convo_reset(cache, kDev, "s1", "conv-1", nullptr);
    auto v = history::convo_view_new(std::string(kDev), "s1", 11, std::nullopt, &cache);
    const auto sub = attach(v, cache);
    EXPECT_EQ(sub.after, 0u);
    EXPECT_EQ(sub.tail, 300u);

    const auto pages = sync(v, cache);
    // The newest page, then the background fill of the 200 before it.
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0].events.size(), 300u);
    EXPECT_EQ(pages[0].events.front().seq, 201u);
    EXPECT_EQ(pages[0].events.back().seq, 500u);
    ASSERT_EQ(pages[1].events.size(), 200u);
    EXPECT_EQ(pages[1].events.front().seq, 1u);
    EXPECT_TRUE(v.fill_done);
  }

  auto cache = open_cache();
  const auto ranges = convo::convo_block_ranges(cache, kDev, "s1");
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().first, 1u);
  EXPECT_EQ(ranges.back().last, 500u);
  const auto tail = convo::convo_read_tail(cache, kDev, "s1", 300);
  ASSERT_EQ(tail.size(), 300u);
  EXPECT_EQ(tail.back().seq, 500u);
  EXPECT_EQ(tail.back().kind.agent_message()->text, "message 500");

  auto v = history::convo_view_new(std::string(kDev), "s1", 13, std::nullopt, &cache);
  EXPECT_EQ(v.conversation, "conv-1");
  const auto sub = attach(v, cache);
  EXPECT_EQ(sub.after, 500u);
  EXPECT_EQ(sub.conversation, "conv-1");
  auto env = inbox_.next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(env && env->body.agent_events());
  EXPECT_TRUE(env->body.agent_events()->events.empty());
}

// The same conversation through the views' owner, as the client actor
// holds it: every message of the link is offered to it and it takes those
// of its views' streams.
class HistorySyncLive : public HistoryLive {
 protected:
  std::unique_ptr<history::ConvoSync> start() {
    auto shared = std::make_shared<history::ConvoCacheShared>();
    shared->cache.emplace(open_cache());
    return std::make_unique<history::ConvoSync>(
        history::ConvoSyncEnv{"Laptop",
                              2,
                              &core::rt::system_clock(),
                              &core::rt::system_random(),
                              [](const std::string&) { return true; },
                              {}},
        std::move(shared));
  }
  std::vector<history::ConvoPageEvent> deliver(history::ConvoSyncOut out) {
    for (auto& [device, env] : out.send) {
      EXPECT_EQ(device, kDev);
      send(std::move(env));
    }
    return std::move(out.pages);
  }
  // Offers the link's messages until `pages` pages came.
  std::vector<history::ConvoPageEvent> pump(history::ConvoSync& sync, std::size_t pages) {
    std::vector<history::ConvoPageEvent> got;
    while (got.size() < pages) {
      auto env = inbox_.next(std::chrono::steady_clock::now() + 10s);
      if (!env) {
        ADD_FAILURE() << "no page " << got.size();
        break;
      }
      auto out = sync.take(std::string(kDev), *env);
      if (!out) continue;
      for (auto& p : deliver(std::move(*out))) got.push_back(std::move(p));
    }
    return got;
  }
};

TEST_F(HistorySyncLive, OpenedConversationFillsTheCacheAndASecondStartShowsItAtOnce) {
  {
    auto sync = start();
    auto first = deliver(sync->open(7, std::string(kDev), "s1", 21));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].events.events.empty());
    // The newest page, then the background fill of the 200 before it.
    const auto pages = pump(*sync, 2);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].events.events.size(), 300u);
    EXPECT_EQ(pages[0].events.events.back().seq, 500u);
    EXPECT_FALSE(pages[1].from_cache);
    ASSERT_EQ(pages[1].events.events.size(), 200u);
    EXPECT_EQ(pages[1].events.events.front().seq, 1u);
    EXPECT_TRUE(sync->views().at(0).fill_done);
    EXPECT_FALSE(sync->waiting(7));
  }

  auto sync = start();
  auto shown = deliver(sync->open(8, std::string(kDev), "s1", 23));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].from_cache);
  ASSERT_EQ(shown[0].events.events.size(), 300u);
  EXPECT_EQ(shown[0].events.events.front().seq, 201u);
  EXPECT_EQ(shown[0].events.events.back().kind.agent_message()->text, "message 500");
  // Nothing newer travels; paging back is served by the cache alone.
  const auto newer = pump(*sync, 1);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_TRUE(newer[0].events.events.empty());
  auto older = sync->load_older(8);
  EXPECT_TRUE(older.send.empty());
  ASSERT_EQ(older.pages.size(), 1u);
  EXPECT_TRUE(older.pages[0].from_cache);
  ASSERT_EQ(older.pages[0].events.events.size(), 200u);
  EXPECT_EQ(older.pages[0].events.events.front().seq, 1u);
  EXPECT_FALSE(sync->waiting(8));
}

}  // namespace
}  // namespace tamba::testing
