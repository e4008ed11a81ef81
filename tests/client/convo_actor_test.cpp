// The conversation views inside the actor, driven by scripted envelopes:
// what opening, paging back, links and the views' own streams send, and
// the pages and ends that reach the event channel.

#include <set>

#include "fixture.hpp"

namespace tamba::core::client::test {
namespace {

const std::vector<std::uint8_t> kKey(32, 5);

// An envelope on a view's stream around the body that `fill` sets.
template <class Fill>
Envelope on_stream(std::uint32_t stream, Fill fill) {
  Envelope e;
  e.stream = stream;
  fill(e.body);
  return e;
}
Envelope attached(std::uint32_t stream) {
  return on_stream(stream, [](auto& b) { b.set_attached({}); });
}
Envelope batch(std::uint32_t stream, std::uint64_t from, std::uint64_t to) {
  return on_stream(stream, [&](auto& body) {
    auto& b = body.set_agent_events({});
    b.conversation = "conv-1";
    b.first = 1;
    for (auto s = from; s <= to; ++s) b.events.emplace_back().seq = s;
  });
}

// An agent session the computer syncs the conversation of.
proto::v1::SessionInfo agent_session(std::string id, std::string conversation) {
  proto::v1::SessionInfo s;
  s.id = std::move(id);
  s.harness = 1;
  s.conversation = std::move(conversation);
  s.features = {"conversation_sync"};
  return s;
}
Envelope session_list(std::vector<proto::v1::SessionInfo> sessions) {
  return on_stream(0, [&](auto& b) { b.set_session_list({}).sessions = std::move(sessions); });
}

// The sessions layer as a record of what reached it; the agent events on
// an opened session's stream come back as that session's.
struct SeenPort final : SessionsPort {
  std::vector<std::uint32_t> streams;
  std::set<std::uint32_t> opened;  // the sessions' streams
  void open(Session& s, const std::string&, std::uint32_t) override { opened.insert(s.stream); }
  std::optional<SessionUpdate> on_message(Session&, const Envelope& env) override {
    streams.push_back(env.stream);
    if (!env.body.agent_events()) return std::nullopt;
    SessionUpdate u;
    u.agent_events = *env.body.agent_events();
    return u;
  }
};

class ConvoActor : public ActorTest {
 protected:
  void configure(ClientConfig& cfg) override {
    cache_->cache.emplace(
        std::move(convo::convo_cache_open(dir_ / "conversations.db", kKey, clock_)).value());
    cfg.convo = cache_;
    cfg.sessions = port_;
  }
  // The computer with a live link and a conversation opened as session 7;
  // returns the view's stream.
  std::uint32_t open_linked() {
    dev_ = pair_computer("desk", 1);
    make();
    link(dev_);
    (void)sent(dev_);
    handle(msg::OpenConversation{dev_, "s1", 7});
    return view_stream();
  }
  // The newest Attach the actor queued for the computer (left for sent()).
  const Envelope* last_attach() {
    const auto& out = peek(dev_);
    for (auto e = out.rbegin(); e != out.rend(); ++e)
      if (e->body.attach()) return &*e;
    return nullptr;
  }
  // The stream of the view the actor attached last.
  std::uint32_t view_stream() {
    const Envelope* a = last_attach();
    EXPECT_TRUE(a) << "no view attached";
    return a ? a->stream : 0;
  }
  // No view of `stream` is left: what comes on it is nobody's, and nothing
  // answers it.
  bool no_view(std::uint32_t stream) {
    const auto before = events<event::ConversationEvents>().size();
    (void)sent(dev_);
    peer(attached(stream));
    peer(batch(stream, 900, 901));
    return events<event::ConversationEvents>().size() == before && bodies().empty();
  }
  void peer(Envelope env) { handle(msg::PeerMessage{dev_, std::move(env), epoch_of(dev_)}); }
  // The conversation bodies that went out, as "<stream>:<body>".
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (auto& env : sent(dev_)) {
      const auto& b = env.body;
      const char* what = b.attach()            ? "attach"
                         : b.agent_subscribe() ? "subscribe"
                         : b.agent_older()     ? "older"
                         : b.detach()          ? "detach"
                                               : nullptr;
      if (what) out.push_back(std::to_string(env.stream) + ":" + what);
    }
    return out;
  }
  std::vector<std::pair<std::size_t, bool>> pages() {
    std::vector<std::pair<std::size_t, bool>> out;
    for (auto& p : events<event::ConversationEvents>()) {
      EXPECT_EQ(p.session, 7u);
      out.emplace_back(p.events.events.size(), p.from_cache);
    }
    return out;
  }
  void cache_events(std::uint64_t from, std::uint64_t to, const char* session = "s1") {
    std::lock_guard lk(cache_->mu);
    convo::convo_reset(*cache_->cache, dev_, session, "conv-1", nullptr);
    convo::AgentEvents evs;
    for (auto s = from; s <= to; ++s) evs.emplace_back().seq = s;
    convo::convo_append_events(*cache_->cache, dev_, session, "conv-1", std::move(evs), 1);
  }
  std::optional<convo::CachedConversation> cached(const char* session) {
    std::lock_guard lk(cache_->mu);
    return convo_read_conv(*cache_->cache, dev_, session);
  }
  std::vector<convo::SeqRange> ranges(const char* session) {
    std::lock_guard lk(cache_->mu);
    return convo_block_ranges(*cache_->cache, dev_, session);
  }
  // The session ids of the last kept-conversations event of the computer.
  std::vector<std::string> kept() {
    auto all = events<event::KeptConversations>();
    EXPECT_FALSE(all.empty());
    std::vector<std::string> out;
    if (all.empty()) return out;
    EXPECT_EQ(all.back().device_id, dev_);
    for (auto& s : all.back().sessions) out.push_back(s.id);
    return out;
  }

  std::shared_ptr<history::ConvoCacheShared> cache_ = std::make_shared<history::ConvoCacheShared>();
  std::shared_ptr<SeenPort> port_ = std::make_shared<SeenPort>();
  std::string dev_;
};

TEST_F(ConvoActor, OpenAttachesAgentOnlyAndSubscribesOnAttached) {
  const auto stream = open_linked();
  EXPECT_GE(stream, calls::kRemoteStreamFirst);
  auto out = sent(dev_);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].body.attach());
  EXPECT_EQ(out[0].stream, stream);
  EXPECT_TRUE(out[0].body.attach()->agent_only);
  EXPECT_EQ(out[0].body.attach()->session_id, "s1");
  EXPECT_EQ(out[0].body.attach()->client_name, "phone");

  peer(attached(stream));
  out = sent(dev_);
  ASSERT_EQ(out.size(), 1u);
  const auto* sub = out[0].body.agent_subscribe();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->after, 0u);
  EXPECT_EQ(sub->tail, 300u);
  EXPECT_FALSE(sub->stop);
  // The view's messages are its own; the sessions layer never sees them.
  EXPECT_TRUE(port_->streams.empty());
}

TEST_F(ConvoActor, PagesReachTheEventChannelAndTheCache) {
  const auto stream = open_linked();
  peer(attached(stream));
  (void)sent(dev_);
  peer(batch(stream, 1, 120));
  // The (empty) cached tail at opening, then the computer's page.
  EXPECT_EQ(pages(), (std::vector<std::pair<std::size_t, bool>>{{0, true}, {120, false}}));
  std::lock_guard lk(cache_->mu);
  EXPECT_EQ(convo::convo_block_ranges(*cache_->cache, dev_, "s1"),
            (std::vector<convo::SeqRange>{{1, 120}}));
}

TEST_F(ConvoActor, ACachedConversationShowsAtOnceAndAsksOnlyForNewerEvents) {
  dev_ = pair_computer("desk", 1);
  make();
  cache_events(1, 500);
  link(dev_);
  (void)sent(dev_);
  handle(msg::OpenConversation{dev_, "s1", 7});
  const auto stream = view_stream();
  auto shown = events<event::ConversationEvents>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].from_cache);
  ASSERT_EQ(shown[0].events.events.size(), 300u);
  EXPECT_EQ(shown[0].events.events.back().seq, 500u);
  (void)sent(dev_);
  peer(attached(stream));
  auto out = sent(dev_);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].body.agent_subscribe());
  EXPECT_EQ(out[0].body.agent_subscribe()->after, 500u);
  EXPECT_EQ(out[0].body.agent_subscribe()->conversation, "conv-1");

  // Paging back: the 200 cached before the window, nothing asked.
  clear_events();
  handle(msg::AgentOlder{7, 0});
  EXPECT_EQ(pages(), (std::vector<std::pair<std::size_t, bool>>{{200, true}}));
  EXPECT_TRUE(bodies().empty());
}

TEST_F(ConvoActor, WithoutALinkOpeningDialsAndTheNewLinkAttaches) {
  dev_ = pair_computer("desk", 1);
  make();
  handle(msg::OpenConversation{dev_, "s1", 7});
  ASSERT_EQ(rec_->connects.size(), 1u);
  link(dev_);
  const auto stream = view_stream();
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":attach"});

  // A lost link: the next one attaches the view again.
  peer(attached(stream));
  (void)sent(dev_);
  handle(msg::LinkDown{dev_, epoch_of(dev_)});
  link(dev_);
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":attach"});
}

TEST_F(ConvoActor, ARefusalIsRetriedOnTheTickAfterHalfASecond) {
  const auto stream = open_linked();
  (void)sent(dev_);
  peer(on_stream(stream, [](auto& b) { b.set_error({}).code = 8; }));
  tick(250ms);
  EXPECT_TRUE(bodies().empty());
  tick(250ms);
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":attach"});
}

struct Ending {
  const char* name;
  bool error;  // an Error with code 3, else SessionEnded
  const char* text;
};

class ConvoEnds : public ConvoActor, public ::testing::WithParamInterface<Ending> {};

TEST_P(ConvoEnds, RemovesTheViewAndTellsTheSessionNumber) {
  const auto stream = open_linked();
  const bool error = GetParam().error;
  peer(on_stream(stream, [error](auto& b) {
    if (error) {
      b.set_error({}).code = 3;
    } else {
      b.set_session_ended({});
    }
  }));
  auto removed = events<event::SessionRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].session, 7u);
  EXPECT_EQ(removed[0].reason, GetParam().text);
  EXPECT_TRUE(no_view(stream));
}

INSTANTIATE_TEST_SUITE_P(Ends, ConvoEnds,
                         ::testing::Values(Ending{"Gone", true, "gone"},
                                           Ending{"Ended", false, "ended"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvoActor, ClosingDetachesTheViewAndUnpairingForgetsTheCache) {
  const auto stream = open_linked();
  (void)sent(dev_);
  handle(msg::CloseSession{7});
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":detach"});
  EXPECT_TRUE(no_view(stream));

  cache_events(1, 10);
  handle(msg::OpenConversation{dev_, "s1", 8});
  handle(msg::Unpair{dev_});
  std::lock_guard lk(cache_->mu);
  EXPECT_FALSE(convo::convo_read_conv(*cache_->cache, dev_, "s1"));
}

TEST_F(ConvoActor, AnOpenSessionsSubscriptionFollowsItsConversation) {
  dev_ = pair_computer("desk", 1);
  make();
  link(dev_);
  want(dev_, 7);
  (void)sent(dev_);
  handle(msg::AgentSubscribe{7, true});
  const Envelope* attach = last_attach();
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->body.attach()->session_id, "s7");
  const auto stream = attach->stream;
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":attach"});
  handle(msg::AgentSubscribe{7, false});
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":detach"});
  EXPECT_TRUE(no_view(stream));
  // Unknown session numbers change nothing.
  handle(msg::AgentSubscribe{9, true});
  EXPECT_TRUE(bodies().empty());
}

TEST_F(ConvoActor, SessionListsKeepTheViewsAndTheCacheInLineWithTheComputer) {
  dev_ = pair_computer("desk", 1);
  make();
  link(dev_);
  (void)sent(dev_);
  auto plain = agent_session("s2", "conv-9");
  plain.features.clear();  // the computer does not sync this one
  handle(
      msg::PeerMessage{dev_, session_list({agent_session("s1", "conv-1"), plain}), epoch_of(dev_)});
  const auto stream = view_stream();
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":attach"});
  ASSERT_TRUE(cached("s1"));
  EXPECT_EQ(cached("s1")->conversation, "conv-1");
  EXPECT_FALSE(cached("s2"));
  EXPECT_EQ(kept(), std::vector<std::string>{"s1"});
  auto lists = events<event::SessionListEv>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].sessions.size(), 2u);

  // The agent started a new conversation: the old one's events go.
  cache_events(1, 50);
  peer(attached(stream));
  peer(batch(stream, 51, 60));
  (void)sent(dev_);
  proto::v1::SessionsChanged change;
  change.sessions = {agent_session("s1", "conv-2")};
  peer(on_stream(0, [&](auto& b) { b.set_sessions_changed(change); }));
  EXPECT_EQ(cached("s1")->conversation, "conv-2");
  EXPECT_TRUE(ranges("s1").empty());

  // The session ended: its view is detached and dropped, the kept
  // conversation stays, described by the computer's ended record.
  clear_events();
  proto::v1::SessionsChanged ended;
  ended.gone = {"s1"};
  auto record = agent_session("s1", "conv-2");
  record.title = "the ended one";
  ended.ended = {record};
  peer(on_stream(0, [&](auto& b) { b.set_sessions_changed(ended); }));
  EXPECT_EQ(bodies(), std::vector<std::string>{std::to_string(stream) + ":detach"});
  EXPECT_GT(cached("s1")->ended_ms, 0);
  const auto last = events<event::KeptConversations>();
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(last[0].sessions.size(), 1u);
  EXPECT_EQ(last[0].sessions[0].title, "the ended one");
  EXPECT_TRUE(no_view(stream));
}

TEST_F(ConvoActor, AChangeBeforeAnyListChangesNothing) {
  dev_ = pair_computer("desk", 1);
  make();
  link(dev_);
  (void)sent(dev_);
  proto::v1::SessionsChanged change;
  change.sessions = {agent_session("s1", "conv-1")};
  peer(on_stream(0, [&](auto& b) { b.set_sessions_changed(change); }));
  EXPECT_TRUE(bodies().empty()) << "no view attached";
  EXPECT_TRUE(events<event::SessionListEv>().empty());
  EXPECT_FALSE(cached("s1"));
}

TEST_F(ConvoActor, OpeningStampsTheKeptConversation) {
  dev_ = pair_computer("desk", 1);
  make();
  cache_events(1, 10);
  EXPECT_EQ(cached("s1")->opened_ms, 0);
  clock_.advance(5s);
  handle(msg::OpenConversation{dev_, "s1", 7});
  EXPECT_EQ(cached("s1")->opened_ms, static_cast<std::int64_t>(clock_.now_ms()));
}

TEST_F(ConvoActor, ClearingKeptConversationsEmptiesTheListAndWhatViewsLoaded) {
  dev_ = pair_computer("desk", 1);
  make();
  cache_events(1, 10, "s1");
  clock_.advance(1s);
  cache_events(1, 10, "s3");
  link(dev_);
  handle(msg::PeerMessage{dev_, session_list({agent_session("s1", "conv-1")}), epoch_of(dev_)});
  EXPECT_EQ(kept(), (std::vector<std::string>{"s3", "s1"}));
  clear_events();
  handle(msg::OpenConversation{dev_, "s1", 7});
  // What the cache holds shows at once.
  EXPECT_EQ(pages(), (std::vector<std::pair<std::size_t, bool>>{{10, true}}));
  (void)sent(dev_);

  // The handle wipes the cache, then tells the actor.
  {
    std::lock_guard lk(cache_->mu);
    convo::convo_cache_clear(*cache_->cache);
  }
  clear_events();
  handle(msg::ClearKept{});
  EXPECT_TRUE(kept().empty());
  // Nothing older is left anywhere: paging back gives an empty page.
  clear_events();
  handle(msg::AgentOlder{7, 0});
  EXPECT_EQ(pages(), (std::vector<std::pair<std::size_t, bool>>{{0, false}}));
  EXPECT_TRUE(bodies().empty());
}

TEST_F(ConvoActor, BackgroundSyncOffStopsTheFillAndOnResumesIt) {
  dev_ = pair_computer("desk", 1);
  make();
  cache_events(101, 200);  // the conversation starts at 1
  link(dev_);
  (void)sent(dev_);
  handle(msg::OpenConversation{dev_, "s1", 7});
  const auto stream = view_stream();
  peer(attached(stream));
  (void)sent(dev_);

  handle(msg::SetBackgroundSync{false});
  peer(batch(stream, 201, 210));
  tick();
  EXPECT_TRUE(bodies().empty());

  handle(msg::SetBackgroundSync{true});
  auto out = sent(dev_);
  ASSERT_EQ(out.size(), 1u);
  const auto* older = out[0].body.agent_older();
  ASSERT_TRUE(older);
  EXPECT_EQ(out[0].stream, stream);
  EXPECT_EQ(older->before, 101u);
  EXPECT_EQ(older->limit, 200u);
}

TEST_F(ConvoActor, AgentEventsOnAnOpenedSessionsStreamReachItsConversation) {
  dev_ = pair_computer("desk", 1);
  make();
  cache_events(101, 200, "s7");
  link(dev_);
  want(dev_, 7);
  ASSERT_EQ(port_->opened.size(), 1u);
  const auto session_stream = *port_->opened.begin();
  (void)sent(dev_);
  peer(batch(session_stream, 201, 210));

  const auto shown = events<event::ConversationEvents>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].session, 7u);
  EXPECT_FALSE(shown[0].from_cache);
  // The new events after the cached ones before them, as one page.
  ASSERT_EQ(shown[0].events.events.size(), 110u);
  EXPECT_EQ(shown[0].events.events.front().seq, 101u);
  EXPECT_EQ(shown[0].events.events.back().seq, 210u);
  EXPECT_EQ(ranges("s7"), (std::vector<convo::SeqRange>{{101, 210}}));
  // The older history is filled in on the session's own stream.
  const auto out = sent(dev_);
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(out[0].body.agent_older());
  EXPECT_EQ(out[0].stream, session_stream);
  EXPECT_EQ(out[0].body.agent_older()->before, 101u);
}

// The conversations owner on its own: which computers are paired and
// linked is the test's, as is the main store; no cache.
class ConvoOwnerTest : public ::testing::Test {
 protected:
  ConvoOwnerTest() { i18n::i18n_set_lang(i18n::Lang::en); }

  ConvoOut project(std::uint64_t id, bool remove = false) {
    msg::ProjectOp m{kDev, {}, id};
    if (remove) {
      m.request.body.set_project_remove({});
    } else {
      m.request.body.set_project_add({}).path = "/src/a";
    }
    return owner.project_op(std::move(m));
  }
  static std::vector<std::string> answers(const ConvoOut& out) {
    std::vector<std::string> v;
    for (const auto& e : out.events) {
      if (const auto* r = std::get_if<event::ProjectResult>(&e))
        v.push_back(std::to_string(r->request_id) + ":" + (r->code.empty() ? "ok" : r->code));
    }
    return v;
  }
  ConvoOut list(std::vector<pb::Project> projects) {
    Envelope env;
    auto& l = env.body.set_session_list({});
    l.sessions = {agent_session("s1", "conv-1")};
    l.projects = std::move(projects);
    auto out = owner.lists_in(kDev, env, {});
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : ConvoOut{};
  }

  const std::string kDev = "DEVICEAAAAAAAAAA";
  tamba::test::TempDir dir;
  store::sql::Db store = std::move(store::store_open(dir / "main.db")).value();
  rt::ManualClock clock;
  std::set<std::string> paired{kDev}, linked{kDev};
  std::uint32_t next_stream = 100;
  ConvoOwner owner{
      ConvoOwnerEnv{
          history::ConvoSyncEnv{"phone", 2, &clock, &rt::system_random(),
                                [this](const std::string& id) { return linked.count(id) != 0; },
                                [this] { return next_stream++; }},
          &store, [this](const std::string& id) { return paired.count(id) != 0; },
          [this] { return std::vector<std::string>(paired.begin(), paired.end()); }},
      nullptr};
};

// The owner's views: a session's subscription is a view under the
// session's number; a list naming another conversation forgets what the
// view had loaded; an unpaired computer's views go.
TEST_F(ConvoOwnerTest, ViewsFollowTheListsAndGoWithTheirComputer) {
  (void)owner.subscribe(7, kDev, "s7", true);
  ASSERT_EQ(owner.sync().views().size(), 1u);
  EXPECT_EQ(owner.sync().views()[0].session_number, 7u);
  EXPECT_EQ(owner.sync().views()[0].session_id, "s7");
  (void)owner.subscribe(7, kDev, "s7", false);
  EXPECT_TRUE(owner.sync().views().empty());

  (void)list({});
  ASSERT_EQ(owner.sync().views().size(), 1u);
  const auto stream = owner.sync().views()[0].stream;
  EXPECT_EQ(owner.sync().views()[0].conversation, "conv-1");
  (void)owner.take(kDev, attached(stream));
  (void)owner.take(kDev, batch(stream, 51, 60));
  ASSERT_TRUE(owner.sync().views()[0].window.known);
  Envelope change;
  change.body.set_sessions_changed({}).sessions = {agent_session("s1", "conv-2")};
  ASSERT_TRUE(owner.lists_in(kDev, change, {}));
  ASSERT_EQ(owner.sync().views().size(), 1u);
  EXPECT_EQ(owner.sync().views()[0].conversation, "conv-2");
  EXPECT_FALSE(owner.sync().views()[0].window.known);

  owner.forget_device(kDev);
  EXPECT_TRUE(owner.sync().views().empty());
}

// One queue per computer: each result answers the oldest operation, a
// stray one is dropped, and a computer out of reach is told at once.
TEST_F(ConvoOwnerTest, ProjectOperationsAreAnsweredOldestFirst) {
  auto sent = project(1);
  ASSERT_EQ(sent.send.size(), 1u);
  EXPECT_EQ(sent.send[0].first, kDev);
  EXPECT_TRUE(sent.send[0].second.body.project_add());
  EXPECT_TRUE(project(2, true).events.empty());
  EXPECT_EQ(owner.pending_projects(kDev), 2u);

  pb::ProjectResult refused;
  refused.error = "no such folder";
  refused.error_code = "not_found";
  EXPECT_EQ(answers(owner.project_result_in(kDev, refused)),
            std::vector<std::string>{"1:not_found"});
  EXPECT_EQ(answers(owner.project_result_in(kDev, {})), std::vector<std::string>{"2:ok"});
  EXPECT_TRUE(owner.project_result_in(kDev, {}).events.empty());  // stray

  linked.clear();
  auto unreachable = project(3);
  EXPECT_TRUE(unreachable.send.empty());
  EXPECT_EQ(answers(unreachable), std::vector<std::string>{"3:unreachable"});
  paired.clear();
  EXPECT_EQ(answers(project(4)), std::vector<std::string>{"4:not_paired"});
  EXPECT_EQ(owner.pending_projects(kDev), 0u);
}

TEST_F(ConvoOwnerTest, ADroppedLinkAnswersThePendingChangesAsCutOff) {
  (void)project(1);
  (void)project(2, true);
  auto cut = owner.project_changes_cut(kDev);
  EXPECT_EQ(answers(cut), (std::vector<std::string>{"1:disconnected", "2:disconnected"}));
  const auto& first = std::get<event::ProjectResult>(cut.events.at(0));
  EXPECT_EQ(first.error, "The connection dropped; the change may not have been made");
  EXPECT_TRUE(owner.project_result_in(kDev, {}).events.empty());
  EXPECT_TRUE(owner.project_changes_cut(kDev).events.empty());
}

// A new listener gets the kept lists and projects; the projects stay
// known from the store once the computer is gone from the daemon's list,
// and nothing is left of an unpaired computer.
TEST_F(ConvoOwnerTest, ResendTellsTheKeptListsAndProjects) {
  pb::Project p;
  p.id = "p1";
  p.name = "site";
  auto first = list({p});
  EXPECT_TRUE(first.lists_changed);
  ASSERT_TRUE(owner.stored_list(kDev));
  const auto known = [](const ConvoOut& out) {
    std::vector<std::string> v;
    for (const auto& e : out.events) {
      if (const auto* k = std::get_if<event::KnownProjects>(&e))
        v.push_back(k->device_id + ":" + std::to_string(k->projects.size()) +
                    (k->live ? ":live" : ":stored"));
      if (const auto* l = std::get_if<event::SessionListEv>(&e))
        v.push_back(l->device_id + ":sessions:" + std::to_string(l->sessions.size()));
    }
    return v;
  };
  EXPECT_EQ(known(first), (std::vector<std::string>{kDev + ":1:live", kDev + ":sessions:1"}));
  EXPECT_EQ(known(owner.resend()),
            (std::vector<std::string>{kDev + ":1:live", kDev + ":sessions:1"}));
  owner.computer_left(kDev);
  EXPECT_EQ(known(owner.resend()),
            (std::vector<std::string>{kDev + ":1:stored", kDev + ":sessions:1"}));
  owner.forget_device(kDev);
  EXPECT_FALSE(owner.stored_list(kDev));
  EXPECT_TRUE(known(owner.resend()).empty());
  // Only lists count as lists.
  EXPECT_FALSE(owner.lists_in(kDev, attached(5), {}).has_value());
}

TEST_F(ConvoOwnerTest, OpeningDialsOnlyAPairedComputerWithoutALink) {
  struct Row {
    bool paired, linked, dials;
  };
  std::uint32_t session = 1;
  for (const Row r : {Row{true, true, false}, Row{true, false, true}, Row{false, false, false}}) {
    SCOPED_TRACE(std::to_string(r.paired) + std::to_string(r.linked));
    paired = r.paired ? std::set<std::string>{kDev} : std::set<std::string>{};
    linked = r.linked ? std::set<std::string>{kDev} : std::set<std::string>{};
    auto out = owner.open(msg::OpenConversation{kDev, "s1", session++});
    EXPECT_EQ(out.connect, r.dials ? std::vector<std::string>{kDev} : std::vector<std::string>{});
    EXPECT_EQ(!out.send.empty(), r.linked);  // the attach goes out only on a link
  }
}

// Where client_start keeps the cache, and that a key of another length
// keeps none.
struct CacheCase {
  const char* name;
  std::size_t key;   // 0: no key
  const char* dir;   // relative to the test folder; empty: none given
  const char* file;  // where the cache must be; empty: nowhere
};

class ClientStartCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(ClientStartCache, KeepsItOnlyWithA32ByteKey) {
  const auto& c = GetParam();
  tamba::test::TempDir dir;
  rt::Runtime runtime(1, "cache-start");
  ClientConfig cfg(crypto::identity_generate());
  cfg.db_path = dir.path() / "main.db";
  cfg.executor = runtime.executor();
  if (c.key) cfg.convo_key = std::vector<std::uint8_t>(c.key, 1);
  if (*c.dir) cfg.convo_dir = dir.path() / c.dir;
  auto [etx, erx] = rt::unbounded_channel<ClientEvent>();
  auto h = client_start(std::move(cfg), std::move(etx));
  ASSERT_TRUE(h.ok());
  if (*c.file) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / c.file));
    EXPECT_GT(h->kept_bytes(), 0u);
  } else {
    EXPECT_EQ(h->kept_bytes(), 0u);
  }
  h->clear_kept();
  // The actor ends with its handle; its event channel closes after it.
  h = Error("gone");
  rt::block_on(runtime.executor(), [](rt::Receiver<ClientEvent> rx) -> rt::Task<> {
    while (co_await rx.recv()) {
    }
  }(std::move(erx)));
}

INSTANTIATE_TEST_SUITE_P(
    Convo, ClientStartCache,
    ::testing::Values(CacheCase{"BesideTheStore", 32, "", "conversations.db"},
                      CacheCase{"InItsOwnFolder", 32, "a/b", "a/b/conversations.db"},
                      CacheCase{"ShortKey", 31, "", ""}, CacheCase{"LongKey", 33, "", ""},
                      CacheCase{"NoKey", 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamba::core::client::test
