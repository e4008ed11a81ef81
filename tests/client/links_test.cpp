// Link events and supervision of the actor under the manual clock.
#include "client/fixture.hpp"

namespace tamba::core::client::test {
namespace {

double secs(rt::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(ActorTest, LinkUpSendsResumeFirstThenAttachAndCountsEpochs) {
  const auto id = pair_computer("desk", 10);
  make();
  want(id);
  ASSERT_EQ(rec_->connects.size(), 1u);
  EXPECT_EQ(shown(id).status, 1);
  const auto first = link(id);
  EXPECT_EQ(first, 1u);
  auto out = sent(id);
  ASSERT_GE(out.size(), 2u);
  EXPECT_TRUE(out[0].body.resume());
  EXPECT_TRUE(out[1].body.attach());
  EXPECT_EQ(out[1].body.attach()->client_name, "phone");
  EXPECT_EQ(shown(id).status, 2);  // online, no longer connecting
  EXPECT_EQ(shown(id).path, "lan");
}

TEST_F(ActorTest, StaleLinkDownAfterASecondLinkChangesNothing) {
  const auto id = pair_computer("desk", 10);
  make();
  const auto first = link(id, "relay");
  const auto second = link(id, "lan");  // better: taken
  ASSERT_EQ(second, first + 1);
  handle(msg::LinkDown{id, first});
  EXPECT_TRUE(linked_now(id, second));
  handle(msg::LinkDown{id, second});
  EXPECT_FALSE(linked_now(id));
}

TEST_F(ActorTest, LinkNoBetterThanTheCurrentOneIsDropped) {
  const auto id = pair_computer("desk", 10);
  make();
  const auto e = link(id, "lan");
  clear_events();
  handle(msg::LinkReady{id, new_link("relay")});
  EXPECT_EQ(epoch_of(id), e) << "no driver for the dropped link";
  EXPECT_TRUE(linked_now(id, e));
  EXPECT_TRUE(events<event::Peers>().empty()) << "still shown over the LAN";
  // A relay pick result does replace a plain relay link.
  const auto r = link(id, "relay");  // not taken either
  EXPECT_EQ(r, e);
}

TEST_F(ActorTest, RelayPickResultMovesARelayLink) {
  const auto id = pair_computer("desk", 10);
  make();
  handle(msg::LinkDown{id, link(id, "relay")});
  const auto relay = link(id, "relay");
  handle(msg::LinkReady{id, new_link("relay", "", true)});
  EXPECT_EQ(epoch_of(id), relay + 1);
  EXPECT_TRUE(linked_now(id, relay + 1));
}

// The old link's news neither shows a round trip nor keeps the new link
// from being found silent.
TEST_F(ActorTest, StaleReportsDoNotTouchTheEntry) {
  const auto id = pair_computer("desk", 10);
  make();
  want(id);
  const auto old = link(id, "relay");
  const auto current = link(id, "lan");
  clock_.advance(std::chrono::milliseconds(kRecheckSilentMs) + 1s);
  clear_events();
  handle(msg::PeerMessage{id, Envelope{}, old});
  handle(msg::LinkHeard{id, old, 0, 50});
  EXPECT_TRUE(events<event::Peers>().empty()) << "no round trip shown";
  ASSERT_TRUE(linked_now(id, current));
  handle(msg::Recheck{});
  EXPECT_FALSE(linked_now(id)) << "silent since the new link came";
}

TEST_F(ActorTest, RoundTripPublishRule) {
  const auto id = pair_computer("desk", 10);
  make();
  const auto e = link(id);
  struct Case {
    std::uint32_t rtt;
    bool publishes;
    std::uint32_t stored;
  } cases[] = {
      {0, true, 1}, {100, true, 100}, {115, false, 115}, {100, false, 100}, {120, true, 120}};
  for (const auto& c : cases) {
    clear_events();
    handle(msg::LinkHeard{id, e, 0, c.rtt});
    const auto told = events<event::Peers>();
    ASSERT_EQ(told.size(), c.publishes ? 1u : 0u) << c.rtt;
    if (c.publishes) {
      EXPECT_EQ(shown(id).rtt_ms, c.stored);
    }
  }
}

TEST_F(ActorTest, ControlConnectionAnnouncesTheLinkedComputers) {
  using Links = std::vector<server::LinkEntry>;
  const auto desk = pair_computer("desk", 10);
  const auto laptop = pair_computer("laptop", 20);
  pair_computer("tower", 30);  // never linked
  rec_->control_runs = true;
  make();
  const auto e = link(desk, "lan");
  handle(msg::LinkHeard{desk, e, 0, 42});
  const auto relayed = link(laptop, "relay");
  EXPECT_TRUE(rec_->links_published.empty());  // no control connection yet
  auto last = [&] {
    EXPECT_FALSE(rec_->links_published.empty());
    if (rec_->links_published.empty()) return Links{};
    Links l = rec_->links_published.back();
    std::sort(l.begin(), l.end());
    return l;
  };
  handle(msg::SetServerUrl{"https://relay.example"});
  Links both{{desk, "lan", 42}, {laptop, "relay", 0}};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(last(), both);
  handle(msg::LinkDown{laptop, relayed});
  EXPECT_EQ(last(), (Links{{desk, "lan", 42}}));
}

// While an attempt runs, the link-lost rule of further network changes
// starts no other; the tick after it ended, without a report, starts one.
TEST_F(ActorTest, NetworkChangesWhileAnAttemptRunsStartNoOther) {
  const auto id = pair_computer("desk", 10);
  make();
  rec_->hold_attempts = true;
  want(id);
  ASSERT_EQ(rec_->connects.size(), 1u);
  link(id);
  for (int i = 0; i < 50; ++i) handle(msg::NetworkChanged{});
  tick();
  EXPECT_EQ(rec_->connects.size(), 1u);
  rec_->held.clear();  // the attempt ends quietly
  tick();
  EXPECT_EQ(rec_->connects.size(), 2u);
  tick();
  EXPECT_EQ(rec_->connects.size(), 2u);
}

TEST_F(ActorTest, FiveFailuresBackOffThenAtMostTenSeconds) {
  const auto id = pair_computer("desk", 10);
  make();
  want(id);
  link(id);
  const auto before = rec_->connects.size();
  handle(msg::NetworkChanged{});  // the link is lost: backoff 300 ms, a new attempt at once
  ASSERT_EQ(rec_->connects.size(), before + 1);
  for (double base : {0.3, 0.6, 1.2, 2.4, 4.8, 9.6, 10.0, 10.0}) {
    const auto after = retry_after_failure(id, 10ms, 11s);
    ASSERT_TRUE(after) << base;
    const double wait = secs(*after);
    EXPECT_GE(wait, base * 0.5 - 1e-9) << base;
    EXPECT_LT(wait, base + 0.01) << base;
  }
}

TEST_F(ActorTest, QuietComputerWaitsLonger) {
  const auto id = pair_computer("desk", 10);
  make();
  handle(msg::ServerControl{control::Hello{}});  // connected, the computer not online
  want(id);
  EXPECT_EQ(shown(id).status, 0) << "a quiet attempt shows no connecting";
  for (double base : {60.0, 120.0, 240.0, 300.0, 300.0}) {
    const auto after = retry_after_failure(id, 100ms, 301s);
    ASSERT_TRUE(after) << base;
    const double wait = secs(*after);
    EXPECT_GE(wait, base * 0.5 - 1e-9) << base;
    EXPECT_LT(wait, base + 0.1) << base;
  }
}

TEST_F(ActorTest, RecheckRedialsASilentLinkAndPingsALiveOneOnce) {
  const auto a = pair_computer("silent", 10);
  const auto b = pair_computer("live", 20);
  make();
  want(a, 1);
  want(b, 2);
  link(a);
  clock_.advance(15s);
  link(b);
  clock_.advance(1s);
  sent(a);
  sent(b);
  rec_->connects.clear();
  handle(msg::Recheck{});
  EXPECT_FALSE(linked_now(a));
  ASSERT_EQ(rec_->connects.size(), 1u);
  EXPECT_EQ(rec_->connects[0].device_id, a);
  auto pings = sent(b);
  ASSERT_EQ(pings.size(), 1u);
  ASSERT_TRUE(pings[0].body.ping());
  EXPECT_EQ(pings[0].body.ping()->nonce, clock_.now_ms());
  handle(msg::Recheck{});
  EXPECT_TRUE(sent(b).empty()) << "no second ping while the first is outstanding";
}

TEST_F(ActorTest, UnansweredPingLosesTheLinkOnTheNextTick) {
  const auto id = pair_computer("desk", 10);
  make();
  want(id);
  const auto e = link(id);
  handle(msg::Recheck{});
  tick(1s);
  EXPECT_TRUE(linked_now(id, e));
  // The answer clears the deadline.
  handle(msg::LinkHeard{id, e, clock_.now_ms(), 20});
  tick(5s);
  EXPECT_TRUE(linked_now(id, e));
  handle(msg::Recheck{});
  const auto before = rec_->connects.size();
  tick(3s);
  EXPECT_FALSE(linked_now(id));
  // Lost, not failed: dialled again at once, the retries from 300 ms.
  ASSERT_EQ(rec_->connects.size(), before + 1);
  const auto after = retry_after_failure(id, 10ms, 1s);
  ASSERT_TRUE(after);
  EXPECT_GE(*after, kLostBackoff / 2);
  EXPECT_LT(*after, kLostBackoff + 10ms);
}

TEST_F(ActorTest, RelayLinkWithLanCandidatesGetsOneDirectAttemptPer20s) {
  const auto id = pair_computer("desk", 10, "192.168.1.5:47821");
  make();
  link(id, "relay");
  tick();
  ASSERT_EQ(rec_->directs.size(), 1u);
  EXPECT_EQ(rec_->directs[0].candidates, std::vector<std::string>{"192.168.1.5:47821"});
  for (int i = 0; i < 79; ++i) tick();  // 19.75 s more
  EXPECT_EQ(rec_->directs.size(), 1u);
  tick(500ms);
  EXPECT_EQ(rec_->directs.size(), 2u);
}

TEST_F(ActorTest, ConnectFailedStatusAndQueuedWork) {
  const auto id = pair_computer("desk", 10);
  make();
  struct Case {
    std::int64_t error;
    bool mismatch;
    std::uint32_t protocol;
    std::uint8_t status;
    const char* code;
  } cases[] = {{2, false, 0, 4, "not_paired"},
               {3, false, 0, 3, "paused"},
               {-1, false, 0, 0, "unreachable"},
               {8, true, 4, 7, "unreachable"},
               {8, true, 3, 6, "unreachable"}};
  for (const auto& c : cases) {
    auto [tx, rx] = rt::oneshot<calls::RemoteReplyResult>();
    proto::v1::Call call;
    call.service = "fs.list";
    handle(msg::RemoteCall{{id, call, "files", std::move(tx)}});
    clear_events();
    handle(msg::SpawnTerminal{id, {}});
    handle(
        msg::ConnectFailed{id, "desk unpaired this device", "", c.error, c.mismatch, c.protocol});
    EXPECT_EQ(shown(id).status, c.status);
    EXPECT_EQ(shown(id).third, "desk unpaired this device");
    auto spawned = events<event::SpawnResult>();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].code, "unreachable");
    auto r = rt::block_on(rt_.executor(), rx.recv());
    ASSERT_TRUE(r.has_value() && !r->ok());
    EXPECT_EQ(r->error().code, c.code);
  }
}

TEST_F(ActorTest, AccessCodeFailureSetsTheServerProblem) {
  const auto id = pair_computer("desk", 10);
  make();
  clear_events();
  handle(msg::ConnectFailed{id, "The access code is wrong", "access_code_wrong", 1, false, 0});
  EXPECT_EQ(told_status().problem_code, "access_code_wrong");
  // A relay link clears "account_mismatch" only.
  handle(msg::ConnectFailed{id, "x", "account_mismatch", 1, false, 0});
  clear_events();
  link(id, "relay");
  drain();
  EXPECT_EQ(told_status().problem_code, "");
  EXPECT_EQ(events<event::ServerStatusEv>().size(), 1u);
}

TEST_F(ActorTest, PeersListedOldestPairingFirstWithStableTies) {
  const auto late = pair_computer("late", 30);
  const auto t1 = pair_computer("tie1", 10);
  const auto t2 = pair_computer("tie2", 10);
  make();
  auto peers = events<event::Peers>();
  ASSERT_FALSE(peers.empty());
  auto& list = peers.back().peers;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].device_id, late);
  // Equal times keep the table's order (by device id).
  EXPECT_EQ(list[0].device_id, std::min(t1, t2));
  EXPECT_EQ(list[0].fingerprint.size(), 14u);
}

TEST_F(ActorTest, RenameClipsTo64CharactersAndIgnoresBlanks) {
  const auto id = pair_computer("desk", 10);
  make();
  const auto e = link(id);
  Envelope env;
  env.body.set_hello({}).device_name = std::string(100, 'n');
  handle(msg::PeerMessage{id, env, e});
  EXPECT_EQ(shown(id).name, std::string(64, 'n'));
  clear_events();
  env.body.set_hello({}).device_name = "   ";
  handle(msg::PeerMessage{id, env, e});
  EXPECT_TRUE(events<event::Peers>().empty()) << "nothing changed";
  handle(msg::ResendState{});
  EXPECT_EQ(shown(id).name, std::string(64, 'n'));
}

// Opens a requester's stream through the actor; the slot's answer.
std::optional<calls::RemoteStreamResult> open_stream(ActorTest& t, ClientActor& actor,
                                                     std::string id, std::string service,
                                                     std::string feature) {
  auto [tx, rx] = rt::oneshot<calls::RemoteStreamResult>();
  Open open = mux::stream_open_request(std::move(service), {});
  actor.handle(msg::RemoteStreamOpen{calls::RemoteStreamRequest{
      std::move(id), std::move(open), std::move(feature), std::move(tx)}});
  auto wait = rx.recv();
  return rt::block_on(t.executor(), std::move(wait));
}

TEST_F(ActorTest, RequesterStreamsOpenOnTheLinksMultiplexer) {
  const auto id = pair_computer("desk", 10);
  make();
  struct Refused {
    std::string device, feature, code;
  };
  const Refused refused[] = {
      {"nobody", "", "not_paired"},
  };
  for (const auto& r : refused) {
    auto got = open_stream(*this, *actor_, r.device, "fs_read", r.feature);
    ASSERT_TRUE(got && !got->ok()) << r.device;
    EXPECT_EQ(got->error().code, r.code) << r.device;
  }
  const auto epoch = link(id);
  sent(id);
  Envelope resume;
  resume.body.set_resume({});
  handle(msg::PeerMessage{id, resume, epoch});
  // A feature the computer does not advertise is refused before any Open.
  auto missing = open_stream(*this, *actor_, id, "voice.recognize", "voice");
  ASSERT_TRUE(missing && !missing->ok());
  EXPECT_TRUE(sent(id).empty());

  auto got = open_stream(*this, *actor_, id, "fs_read", "files");
  ASSERT_TRUE(got && got->ok()) << got->error().code;
  const std::uint32_t stream = got->value().stream.id();
  EXPECT_EQ(stream, calls::kRemoteStreamFirst);
  auto out = sent(id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream, stream);
  ASSERT_NE(out[0].body.open(), nullptr);
  EXPECT_EQ(out[0].body.open()->service, "fs_read");
  // The computer's accept reaches the stream, not the sessions.
  Envelope accept;
  accept.stream = stream;
  accept.body.set_stream_accept({});
  handle(msg::PeerMessage{id, accept, epoch});
  auto accepted = got->value().stream.open_result();
  auto opened = rt::block_on(rt_.executor(), std::move(accepted));
  EXPECT_TRUE(opened.ok());
  // The next stream takes the next number.
  auto second = open_stream(*this, *actor_, id, "fs_read", "files");
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(second->value().stream.id(), calls::kRemoteStreamFirst + 1);
}

// A requester's stream, handed to the actor; the slot's receiving end.
rt::OneshotReceiver<calls::RemoteStreamResult> ask_stream(ClientActor& actor, std::string id,
                                                          std::string service,
                                                          std::string feature) {
  auto [tx, rx] = rt::oneshot<calls::RemoteStreamResult>();
  Open open = mux::stream_open_request(std::move(service), {});
  actor.handle(msg::RemoteStreamOpen{calls::RemoteStreamRequest{
      std::move(id), std::move(open), std::move(feature), std::move(tx)}});
  return std::move(rx);
}

TEST_F(ActorTest, RequestsWithoutALinkWaitForItAndGoOutInOrder) {
  const auto id = pair_computer("desk", 10);
  make();
  auto [call_tx, call_rx] = rt::oneshot<calls::RemoteReplyResult>();
  proto::v1::Call call;
  call.service = "fs.list";
  handle(msg::RemoteCall{{id, call, "files", std::move(call_tx)}});
  auto read = ask_stream(*actor_, id, "fs.read", "files");
  // Its requester stops waiting before the link comes: it is never opened.
  (void)ask_stream(*actor_, id, "fs.write", "upload");
  auto tunnel = ask_stream(*actor_, id, "tcp.connect", "tunnel");
  auto [features_tx, features_rx] = rt::oneshot<calls::RemoteFeaturesResult>();
  handle(msg::RemoteFeatures{{id, std::move(features_tx)}});
  // Nothing is answered yet; the computer is asked for at once.
  EXPECT_FALSE(call_rx.ready());
  EXPECT_FALSE(read.ready());
  EXPECT_FALSE(features_rx.ready());
  EXPECT_EQ(rec_->connects.size(), 1u);

  link(id);
  auto out = sent(id);
  ASSERT_EQ(out.size(), 3u);  // Resume, the call, one Open
  ASSERT_NE(out[1].body.call(), nullptr);
  EXPECT_EQ(out[1].body.call()->service, "fs.list");
  ASSERT_NE(out[2].body.open(), nullptr);
  EXPECT_EQ(out[2].body.open()->service, "fs.read");
  EXPECT_EQ(out[2].stream, calls::kRemoteStreamFirst);
  auto opened = rt::block_on(executor(), read.recv());
  ASSERT_TRUE(opened && opened->ok());
  EXPECT_EQ(opened->value().stream.id(), calls::kRemoteStreamFirst);
  // The link's checks apply when it goes out: this computer has no tunnel.
  auto refused = rt::block_on(executor(), tunnel.recv());
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().code, "unsupported");
  auto features = rt::block_on(executor(), features_rx.recv());
  ASSERT_TRUE(features && features->ok());
  EXPECT_EQ(features->value(), std::vector<std::string>{"files"});
}

TEST_F(ActorTest, WaitingStreamsFailWhenNoLinkCanBeMadeOrOnUnpair) {
  const auto id = pair_computer("desk", 10);
  make();
  struct Case {
    std::int64_t error;
    const char* code;
  } cases[] = {{3, "paused"}, {2, "not_paired"}, {-1, "unreachable"}};
  for (const auto& c : cases) {
    auto rx = ask_stream(*actor_, id, "fs.read", "files");
    handle(msg::ConnectFailed{id, "desk can't be reached", "", c.error, false, 0});
    auto got = rt::block_on(executor(), rx.recv());
    ASSERT_TRUE(got && !got->ok()) << c.code;
    EXPECT_EQ(got->error(), (calls::RemoteError{c.code, "desk can't be reached"}));
  }
  // An open stream and a waiting one end with the unpairing.
  const auto epoch = link(id);
  Envelope resume;
  resume.body.set_resume({});
  handle(msg::PeerMessage{id, resume, epoch});
  auto open = rt::block_on(executor(), ask_stream(*actor_, id, "fs.read", "files").recv());
  ASSERT_TRUE(open && open->ok());
  handle(msg::LinkDown{id, epoch});
  auto waiting = ask_stream(*actor_, id, "fs.read", "files");
  handle(msg::Unpair{id});
  auto got = rt::block_on(executor(), waiting.recv());
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().code, "not_paired");
  // Bounded: a stream left waiting for a Resume would never answer.
  auto ended = rt::block_on(executor(), rt::timeout(5s, open->value().stream.open_result()));
  ASSERT_TRUE(ended.ok()) << "the stream did not end";
  ASSERT_FALSE(ended.value().ok());
  EXPECT_EQ(ended.value().error().code, "not_paired");
}

// The computer's Resume naming its instance, on the link of `epoch`.
Envelope resume_from(std::uint64_t instance) {
  Envelope env;
  env.body.set_resume({}).session = instance;
  return env;
}

// A call handed to the actor (which numbers it); the slot's receiving end.
rt::OneshotReceiver<calls::RemoteReplyResult> ask_call(ClientActor& actor, const std::string& id,
                                                       std::string method,
                                                       std::string feature = "files") {
  auto [tx, rx] = rt::oneshot<calls::RemoteReplyResult>();
  proto::v1::Call call;
  call.service = std::move(method);
  actor.handle(msg::RemoteCall{{id, std::move(call), std::move(feature), std::move(tx)}});
  return std::move(rx);
}

// The computer's feature list, on the link of `epoch`.
Envelope features_from(std::vector<std::string> features) {
  Envelope env;
  env.body.set_remote_features({}).features = std::move(features);
  return env;
}

std::vector<std::uint64_t> call_ids(const std::vector<Envelope>& out) {
  std::vector<std::uint64_t> ids;
  for (auto& env : out)
    if (const auto* c = env.body.call()) ids.push_back(c->id);
  return ids;
}

// Calls cut off by a dropped link go out again once the next link's Resume
// names the same instance; a restarted computer gets only the calls that
// may be asked twice, and the others fail at once.
TEST_F(ActorTest, CallsOfADroppedLinkAreAskedAgainAfterTheNextResume) {
  struct Case {
    std::uint64_t instance;
    std::vector<std::uint64_t> again;
    bool move_fails;
  } cases[] = {{5, {1, 2}, false}, {6, {2}, true}};
  for (const auto& c : cases) {
    const auto id = pair_computer("desk", 10);
    make();
    auto epoch = link(id);
    handle(msg::PeerMessage{id, resume_from(5), epoch});
    handle(msg::PeerMessage{id, features_from({"files", "file_ops"}), epoch});
    auto move = ask_call(*actor_, id, "fs.move", "file_ops");  // may not be asked twice
    auto list = ask_call(*actor_, id, "fs.list");
    EXPECT_EQ(call_ids(sent(id)), (std::vector<std::uint64_t>{1, 2}));
    handle(msg::LinkDown{id, epoch});
    tick(5s);
    EXPECT_FALSE(list.ready());
    EXPECT_FALSE(move.ready());

    epoch = link(id);
    auto later = ask_call(*actor_, id, "fs.list");  // on the new link at once
    EXPECT_EQ(call_ids(sent(id)), (std::vector<std::uint64_t>{3}));
    handle(msg::PeerMessage{id, resume_from(c.instance), epoch});
    EXPECT_EQ(call_ids(sent(id)), c.again) << c.instance;
    EXPECT_EQ(move.ready(), c.move_fails);
    if (c.move_fails) {
      auto failed = rt::block_on(executor(), move.recv());
      ASSERT_TRUE(failed && !failed->ok());
      EXPECT_EQ(failed->error(), calls::remote_err_disconnected());
      EXPECT_EQ(failed->error().message, "Lost the connection to the computer");
    }
    // The reply on the new link answers the call asked again, once.
    Envelope reply;
    reply.body.set_reply({}).id = 2;
    handle(msg::PeerMessage{id, reply, epoch});
    auto answered = rt::block_on(executor(), list.recv());
    ASSERT_TRUE(answered && answered->ok());
    // The grace has ended with the Resume: nothing fails later.
    tick(30s);
    pump_inbox(50ms);
    EXPECT_FALSE(later.ready());
    actor_.reset();
    rec_ = std::make_shared<Recorded>();
  }
}

TEST_F(ActorTest, CallsOfADroppedLinkFailAfterTwentySecondsWithoutAResume) {
  const auto id = pair_computer("desk", 10);
  make();
  auto epoch = link(id);
  auto dropped = ask_call(*actor_, id, "fs.list");
  handle(msg::LinkDown{id, epoch});
  // A link that comes but never resumes does not save it; a call made on
  // that link is not the grace's.
  tick(10s);
  epoch = link(id);
  auto current = ask_call(*actor_, id, "fs.list");
  tick(calls::kRemoteGrace - 10s - kTick);
  pump_inbox(50ms);
  EXPECT_FALSE(dropped.ready());
  tick();
  // The grace task tells the actor (RemoteCallDone) on its command channel.
  EXPECT_TRUE(pump_inbox(2s, [&] { return dropped.ready(); }));
  auto failed = rt::block_on(executor(), dropped.recv());
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->error().code, "disconnected");
  EXPECT_FALSE(current.ready());
}

// The end a stream has been given, if any.
std::optional<StreamEnd> end_of(mux::StreamHandle& stream) {
  while (auto item = stream.try_recv()) {
    if (auto* end = std::get_if<StreamEnd>(&*item)) return *end;
  }
  return std::nullopt;
}

TEST_F(ActorTest, StreamsOfADroppedLinkWaitTwentySecondsForTheNextOne) {
  const auto id = pair_computer("desk", 10);
  make();
  auto epoch = link(id);
  Envelope resume;
  resume.body.set_resume({});
  handle(msg::PeerMessage{id, resume, epoch});
  auto opened = rt::block_on(executor(), ask_stream(*actor_, id, "fs.read", "files").recv());
  ASSERT_TRUE(opened && opened->ok());
  mux::StreamHandle stream = std::move(*opened).value().stream;
  // A new link within the 20 s: the stream waits for its Resume.
  handle(msg::LinkDown{id, epoch});
  tick(10s);
  epoch = link(id);
  tick(15s);
  EXPECT_FALSE(end_of(stream));
  pump_inbox(50ms);
  EXPECT_FALSE(end_of(stream));
  // No new link in time: it ends.
  handle(msg::LinkDown{id, epoch});
  tick(calls::kRemoteGrace - kTick);
  pump_inbox(50ms);
  EXPECT_FALSE(end_of(stream));
  tick();
  std::optional<StreamEnd> end;
  pump_inbox(2s, [&] { return (end = end_of(stream)).has_value(); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code, "disconnected");
}

}  // namespace
}  // namespace tamba::core::client::test
