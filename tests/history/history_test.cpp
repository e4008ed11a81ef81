// Conversation views over a real cache file, driven by scripted batches.
#include <gtest/gtest.h>

#include "log/temp_dir.hpp"
#include "tamba-core/session/history/history.hpp"

namespace tamba::core::history {
namespace {

namespace v1 = proto::v1;
constexpr std::string_view kDev = "DEVICEAAAAAAAAAA";
const std::vector<std::uint8_t> kKey(32, 9);

v1::AgentEvents batch(std::uint64_t from, std::uint64_t to, std::string conversation = "conv-1",
                      bool older = false) {
  v1::AgentEvents b;
  b.conversation = std::move(conversation);
  b.older = older;
  for (std::uint64_t s = from; s <= to; ++s) {
    v1::AgentEvent e;
    e.seq = s;
    v1::AgentMessage m;
    m.text = "event " + std::to_string(s);
    e.kind.set_agent_message(std::move(m));
    b.events.push_back(std::move(e));
  }
  return b;
}

std::vector<std::uint64_t> seqs(const convo::AgentEvents& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}
std::vector<std::uint64_t> span_of(std::uint64_t a, std::uint64_t b) {
  std::vector<std::uint64_t> out;
  for (auto s = a; s <= b; ++s) out.push_back(s);
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  convo::ConvoCache& cache() {
    if (!cache_)
      cache_.emplace(
          std::move(convo::convo_cache_open(dir_ / "conversations.db", kKey, clock_)).value());
    return *cache_;
  }
  ConvoView view(std::optional<std::uint64_t> number = 1) {
    return convo_view_new(std::string(kDev), "s1", 5, number, &cache(), random_);
  }

  tamba::test::TempDir dir_;
  rt::ManualClock clock_;
  rt::SeededRandom random_{2};
  std::optional<convo::ConvoCache> cache_;
};

TEST_F(HistoryTest, AttachIsAgentOnlyAndSubscribesAfterWhatIsHeld) {
  auto v = view();
  const auto a = convo_attach_msg(v, "Phone", 3, clock_.now());
  ASSERT_TRUE(a.body.attach());
  EXPECT_TRUE(a.body.attach()->agent_only);
  EXPECT_EQ(a.body.attach()->size_mode, 1);
  EXPECT_EQ(a.body.attach()->client_kind, 3);
  EXPECT_FALSE(a.body.attach()->resume);
  EXPECT_EQ(a.stream, 5u);
  // Nothing held: from the start, without a conversation.
  EXPECT_EQ(*convo_on_attached(v, &cache()).body.agent_subscribe(),
            (v1::AgentSubscribe{0, false, 300, ""}));

  convo_store_events(v, &cache(), batch(1, 40));
  // A later start knows the conversation from the cache and goes on after
  // its newest block.
  cache_.reset();
  auto again = view();
  EXPECT_EQ(again.conversation, "conv-1");
  EXPECT_EQ(*convo_on_attached(again, &cache()).body.agent_subscribe(),
            (v1::AgentSubscribe{40, false, 300, "conv-1"}));
  EXPECT_EQ(seqs(convo::convo_read_tail(cache(), kDev, "s1", 300)), span_of(1, 40));

  // Without a cache only the window counts.
  auto bare = convo_view_new(std::string(kDev), "s1", 6, 2, nullptr, random_);
  convo_store_events(bare, nullptr, batch(7, 9));
  EXPECT_EQ(convo_on_attached(bare, nullptr).body.agent_subscribe()->after, 9u);
}

TEST_F(HistoryTest, ANewerShortBatchIsFilledToAPageFromTheCache) {
  auto v = view();
  convo_store_events(v, &cache(), batch(1, 500));
  auto got = convo_store_events(v, &cache(), batch(501, 620));
  EXPECT_EQ(seqs(got.page.events), span_of(321, 620));
  EXPECT_EQ(v.window.last, 620u);
}

TEST_F(HistoryTest, ANewConversationResetsTheCachedOneFirst) {
  auto v = view();
  convo_store_events(v, &cache(), batch(1, 50));
  auto got = convo_store_events(v, &cache(), batch(1, 3, "conv-2"));
  EXPECT_EQ(seqs(got.page.events), span_of(1, 3));
  EXPECT_EQ(convo::convo_read_conv(cache(), kDev, "s1")->conversation, "conv-2");
  EXPECT_EQ(seqs(convo::convo_read_tail(cache(), kDev, "s1", 300)), span_of(1, 3));
  EXPECT_EQ(v.window.first, 1u);
  EXPECT_EQ(v.window.last, 3u);
}

TEST_F(HistoryTest, RefusalRetriesSoonerForAnOpenedSession) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
    std::chrono::milliseconds wait;
  };
  for (const Case k : {Case{"opened", 1, std::chrono::milliseconds{500}},
                       Case{"background", std::nullopt, std::chrono::milliseconds{3000}}}) {
    SCOPED_TRACE(k.name);
    auto v = view(k.number);
    convo_attach_msg(v, "Phone", 1, clock_.now());
    EXPECT_FALSE(convo_attach_due(v, clock_.now()));  // in flight
    convo_store_events(v, &cache(), batch(1, 2));
    convo_on_refused(v, clock_.now());
    EXPECT_FALSE(v.window.known);
    EXPECT_FALSE(convo_attach_due(v, clock_.now() + k.wait - std::chrono::milliseconds{1}));
    EXPECT_TRUE(convo_attach_due(v, clock_.now() + k.wait));
  }
  // An Attach unanswered for 30 s no longer counts as in flight.
  auto v = view();
  convo_attach_msg(v, "Phone", 1, clock_.now());
  EXPECT_FALSE(convo_attach_due(v, clock_.now() + std::chrono::seconds{29}));
  EXPECT_TRUE(convo_attach_due(v, clock_.now() + std::chrono::seconds{30}));
}

TEST_F(HistoryTest, BackgroundFillAsksUntilTheConversationsFirstEvent) {
  auto v = view();
  auto newest = batch(801, 1000);
  newest.first = 1;  // the conversation starts at 1
  auto got = convo_store_events(v, &cache(), newest);
  ASSERT_TRUE(got.fill);
  EXPECT_EQ(*got.fill->body.agent_older(), (v1::AgentOlder{801, 200}));
  EXPECT_EQ(v.outstanding.size(), 1u);

  // While one is outstanding no second goes out; its answer asks for more.
  std::uint64_t before = 801;
  int asked = 0;
  while (got.fill) {
    const auto* older = got.fill->body.agent_older();
    ASSERT_EQ(older->before, before);
    const std::uint64_t from = before > 200 ? before - 200 : 1;
    got = convo_store_events(v, &cache(), batch(from, before - 1, "conv-1", true));
    before = from;
    ++asked;
  }
  EXPECT_EQ(asked, 4);  // 601, 401, 201, 1
  EXPECT_TRUE(v.fill_done);
  EXPECT_TRUE(v.outstanding.empty());
  EXPECT_EQ(convo::convo_block_ranges(cache(), kDev, "s1"),
            (std::vector<convo::SeqRange>{{1, 1000}}));
  EXPECT_FALSE(convo_store_events(v, &cache(), batch(1001, 1001)).fill);
}

TEST_F(HistoryTest, OlderOnRequestServesTheCacheFirst) {
  {
    auto writer = view();
    convo_store_events(writer, &cache(), batch(1, 1000));
  }
  auto v = view();
  convo_on_attached(v, &cache());
  convo_store_events(v, &cache(), batch(1001, 1100));  // window 801..1100 after the page fill
  EXPECT_EQ(v.window.first, 801u);
  auto got = convo_load_older(v, &cache());
  EXPECT_EQ(seqs(got.cached), span_of(501, 800));
  EXPECT_FALSE(got.request);  // a whole page came from the cache

  auto short_cache = view();
  short_cache.session_id = "s2";
  short_cache.attached = true;
  short_cache.conversation = "conv-1";
  convo_store_events(short_cache, &cache(), batch(50, 60));
  auto ask = convo_load_older(short_cache, &cache(), 77);
  EXPECT_TRUE(ask.cached.empty());
  ASSERT_TRUE(ask.request);
  EXPECT_EQ(ask.request->stream, 77u);  // on the attached session's own stream
  EXPECT_EQ(*ask.request->body.agent_older(), (v1::AgentOlder{50, 300}));

  short_cache.attached = false;
  auto none = convo_load_older(short_cache, &cache());
  EXPECT_TRUE(none.report_empty);
  EXPECT_FALSE(short_cache.window.known);
}

}  // namespace
}  // namespace tamba::core::history
