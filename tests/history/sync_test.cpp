// The client's conversation views as one owner, driven by scripted
// envelopes on a manual clock over a real cache file.
#include <gtest/gtest.h>

#include <set>

#include "log/temp_dir.hpp"
#include "tamba-core/session/history/sync.hpp"

namespace tamba::core::history {
namespace {

namespace v1 = proto::v1;
using namespace std::chrono_literals;
const std::string kDev = "DEVICEAAAAAAAAAA";
const std::vector<std::uint8_t> kKey(32, 9);

Envelope at(std::uint32_t stream) {
  Envelope e;
  e.stream = stream;
  return e;
}
Envelope attached(std::uint32_t stream) {
  Envelope e = at(stream);
  e.body.set_attached({});
  return e;
}
Envelope error(std::uint32_t stream, std::uint32_t code) {
  Envelope e = at(stream);
  e.body.set_error({}).code = code;
  return e;
}
Envelope events(std::uint32_t stream, std::uint64_t from, std::uint64_t to) {
  Envelope env = at(stream);
  auto& batch = env.body.set_agent_events({});
  batch.conversation = "conv-1";
  batch.first = 1;
  for (auto s = from; s <= to; ++s) batch.events.emplace_back().seq = s;
  return env;
}

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    cache_->cache.emplace(
        std::move(convo::convo_cache_open(dir_ / "conversations.db", kKey, clock_)).value());
  }

  // The bodies that went out, as "<stream>:<body>".
  static std::vector<std::string> sent(const ConvoSyncOut& out) {
    std::vector<std::string> s;
    for (const auto& [device, env] : out.send) {
      EXPECT_EQ(device, kDev);
      const char* what = env.body.attach()            ? "attach"
                         : env.body.agent_subscribe() ? "subscribe"
                         : env.body.agent_older()     ? "older"
                                                      : "other";
      s.push_back(std::to_string(env.stream) + ":" + what);
    }
    return s;
  }

  tamba::test::TempDir dir_;
  rt::ManualClock clock_;
  rt::SeededRandom random_{3};
  std::set<std::string> linked_{kDev};
  std::shared_ptr<ConvoCacheShared> cache_ = std::make_shared<ConvoCacheShared>();
  ConvoSync sync_{{"Phone",
                   2,
                   &clock_,
                   &random_,
                   [this](const std::string& d) { return linked_.count(d) != 0; },
                   {}},
                  cache_};
};

TEST_F(SyncTest, TakesOnlyItsOwnStreamsAndRetriesARefusalAfterHalfASecond) {
  auto out = sync_.open(7, kDev, "s1", 11);
  EXPECT_EQ(sent(out), std::vector<std::string>{"11:attach"});
  ASSERT_EQ(out.pages.size(), 1u);  // the cached tail, empty so far
  EXPECT_TRUE(out.pages[0].from_cache);
  EXPECT_TRUE(sync_.waiting(7));

  EXPECT_FALSE(sync_.take("OTHERDEVICEAAAAA", attached(11)));
  EXPECT_FALSE(sync_.take(kDev, attached(12)));

  ASSERT_TRUE(sync_.take(kDev, error(11, 8)));
  clock_.advance(499ms);
  EXPECT_TRUE(sent(sync_.poll_tick()).empty());
  clock_.advance(1ms);
  EXPECT_EQ(sent(sync_.poll_tick()), std::vector<std::string>{"11:attach"});

  out = *sync_.take(kDev, attached(11));
  ASSERT_EQ(sent(out), std::vector<std::string>{"11:subscribe"});
  EXPECT_EQ(*out.send[0].second.body.agent_subscribe(), (v1::AgentSubscribe{0, false, 300, ""}));
  out = *sync_.take(kDev, events(11, 1, 120));
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(out.pages[0].session_number, 7u);
  EXPECT_FALSE(out.pages[0].from_cache);
  EXPECT_EQ(out.pages[0].events.events.size(), 120u);
  EXPECT_TRUE(out.send.empty());  // the cache holds the conversation from its first event
  EXPECT_FALSE(sync_.waiting(7));

  // A lost link: the next one attaches again and asks only for what is newer.
  sync_.link_down(kDev);
  linked_.clear();
  EXPECT_TRUE(sent(sync_.poll_tick()).empty());
  linked_.insert(kDev);
  EXPECT_EQ(sent(sync_.link_up(kDev)), std::vector<std::string>{"11:attach"});
  out = *sync_.take(kDev, attached(11));
  EXPECT_EQ(out.send.at(0).second.body.agent_subscribe()->after, 120u);
  EXPECT_EQ(out.send.at(0).second.body.agent_subscribe()->conversation, "conv-1");
}

TEST_F(SyncTest, AnEndedOrGoneSessionLeavesWithItsText) {
  struct Case {
    const char* name;
    Envelope end;
    const char* text;
  };
  Envelope ended = at(11);
  ended.body.set_session_ended({});
  for (const auto& k : {Case{"ended", ended, "ended"}, Case{"gone", error(11, 3), "gone"}}) {
    SCOPED_TRACE(k.name);
    (void)sync_.open(7, kDev, "s1", 11);
    (void)sync_.open(8, kDev, "s2", 12);
    auto out = *sync_.take(kDev, k.end);
    ASSERT_EQ(out.ended.size(), 1u);
    EXPECT_EQ(out.ended[0].session_number, 7u);
    EXPECT_EQ(out.ended[0].text, k.text);
    EXPECT_FALSE(sync_.waiting(7));
    ASSERT_EQ(sync_.views().size(), 1u);
    EXPECT_EQ(sync_.views()[0].session_id, "s2");
    (void)sync_.take(kDev, error(12, 3));
    EXPECT_TRUE(sync_.views().empty());
  }
}

TEST_F(SyncTest, PagingBackServesTheCacheFirstAndAsksOnlyForTheRest) {
  (void)sync_.open(7, kDev, "s1", 11);
  (void)sync_.take(kDev, attached(11));
  // The newest 300 of a conversation that starts at 1: the background
  // fill asks for the 200 before them on the view's stream.
  auto out = *sync_.take(kDev, events(11, 401, 700));
  ASSERT_EQ(sent(out), std::vector<std::string>{"11:older"});
  EXPECT_EQ(*out.send[0].second.body.agent_older(), (v1::AgentOlder{401, 200}));
  auto answer = events(11, 201, 400);
  answer.body.agent_events()->older = true;
  out = *sync_.take(kDev, answer);
  ASSERT_EQ(sent(out), std::vector<std::string>{"11:older"});
  EXPECT_EQ(*out.send[0].second.body.agent_older(), (v1::AgentOlder{201, 200}));

  // The user pages back meanwhile: the window starts at 201, and the cache
  // has nothing before it.
  out = sync_.load_older(7);
  EXPECT_TRUE(out.pages.empty());
  ASSERT_EQ(sent(out), std::vector<std::string>{"11:older"});
  EXPECT_EQ(*out.send[0].second.body.agent_older(), (v1::AgentOlder{201, 300}));
  EXPECT_TRUE(sync_.waiting(7));
}

// Which live sessions a session list gives a conversation view and a
// cache row.
struct SyncedCase {
  const char* name;
  std::int32_t harness;
  const char* conversation;
  bool offered;  // the session advertises "conversation_sync"
  bool synced;
};

class SessionsSynced : public SyncTest, public ::testing::WithParamInterface<SyncedCase> {};

TEST_P(SessionsSynced, OnlyAgentSessionsOfferingTheirConversation) {
  const auto& c = GetParam();
  v1::SessionInfo s;
  s.id = "s1";
  s.harness = c.harness;
  s.conversation = c.conversation;
  if (c.offered) s.features = {"files", "conversation_sync"};
  auto out = sync_.sessions_reported(kDev, {s}, {});
  EXPECT_EQ(sync_.views().size(), c.synced ? 1u : 0u);
  EXPECT_EQ(out.send.size(), c.synced ? 1u : 0u);  // a new view attaches at once
  std::lock_guard lk(cache_->mu);
  const auto row = convo::convo_read_conv(*cache_->cache, kDev, "s1");
  EXPECT_EQ(row.has_value(), c.synced);
  ASSERT_EQ(out.kept.size(), 1u);
  EXPECT_EQ(out.kept[0].sessions.size(), c.synced ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lists, SessionsSynced,
                         ::testing::Values(SyncedCase{"Agent", 1, "conv-1", true, true},
                                           SyncedCase{"NoAgent", 0, "conv-1", true, false},
                                           SyncedCase{"NoConversation", 1, "", true, false},
                                           SyncedCase{"NotOffered", 1, "conv-1", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamba::core::history
