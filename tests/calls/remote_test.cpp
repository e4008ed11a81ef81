// The actor's side of remote requests, driven by scripted link events and
// replies; the computer's link is a set of plain channels.
#include <gtest/gtest.h>

#include <atomic>

#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/calls/remote.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::calls {
namespace {

constexpr std::string_view kDev = "DEVICEAAAAAAAAAA";

// Calls the remote functions directly on one computer's state, without an owner around it. The
// computer holds the queue, the calls awaiting a reply and the multiplexer; the counters are
// passed in beside it and give out call ids and stream numbers.
class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() { i18n::i18n_set_lang(i18n::Lang::en); }

  rt::ManualClock clock;
  rt::Runtime runtime{1};
  RemoteCounters counters;
  RemoteComputer c{std::string(kDev), clock};
  pace::LinkSenders senders;
  pace::LinkInputs inputs;

  // The link comes up: the multiplexer gets its inputs, the calls layer
  // learns the identity and the queue goes out.
  RemoteOut link_up(std::string identity = "id-1",
                    std::vector<std::string> features = {"files", "file_ops"}) {
    auto [tx, rx] = pace::link_inputs_new();
    senders = std::move(tx);
    inputs = std::move(rx);
    c.mux->set_link(
        {senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()}, 1,
        c.generation);
    // The features have to be known before the queue goes out, since queued calls are checked
    // against them and a queued features query is answered with them.
    remote_features_in(&c, std::move(features));
    RemoteOut out = remote_new_link(c, std::move(identity));
    // Calls asked again from the old link come first in the result, then the ones that waited in
    // the queue.
    out.merge(remote_resume_queued(c, counters));
    return out;
  }
  // With hub false, the drop starts a grace on the manual clock, and the callback stands for the
  // command sent at its end. It only notes the generation; a test hands that to remote_link_lost
  // itself.
  RemoteOut drop(bool hub = false) {
    RemoteGraceEnv env{&clock, runtime.executor(), [this](std::string dev, std::uint64_t gen) {
                         EXPECT_EQ(dev, kDev);
                         // Written before the count, so that whoever sees the count go up also
                         // sees its generation.
                         lost_generation = gen;
                         ++grace_ends;
                       }};
    return remote_link_dropped(c, hub, env);
  }

  // Builds a request and keeps the receiving end of its one-shot, through which the answer can be
  // read later.
  std::pair<RemoteCallRequest, rt::OneshotReceiver<RemoteReplyResult>> call(
      std::string service, std::string feature = "files") {
    auto [tx, rx] = rt::oneshot<RemoteReplyResult>();
    Call k;
    k.service = std::move(service);
    return {RemoteCallRequest{std::string(kDev), std::move(k), std::move(feature), std::move(tx)},
            std::move(rx)};
  }
  RemoteOut start(std::string service, rt::OneshotReceiver<RemoteReplyResult>& rx,
                  std::string feature = "files") {
    auto [req, r] = call(std::move(service), std::move(feature));
    // Replaces whatever receiver the caller passed, so one variable can serve several requests in
    // turn.
    rx = std::move(r);
    return remote_call_start(&c, counters, std::move(req));
  }
  RemoteOut open(std::string service, rt::OneshotReceiver<RemoteStreamResult>& rx,
                 std::string feature = "files") {
    auto [tx, r] = rt::oneshot<RemoteStreamResult>();
    rx = std::move(r);
    Open o;
    o.service = std::move(service);
    return remote_stream_open(
        &c, counters,
        RemoteStreamRequest{std::string(kDev), std::move(o), std::move(feature), std::move(tx)});
  }

  template <class T>
  std::optional<T> take(rt::OneshotReceiver<T>& rx) {
    // An answer not there yet gives no value; calling recv then would block the test.
    if (!rx.ready()) return std::nullopt;
    return rt::block_on(runtime.executor(), rx.recv());
  }
  std::string error_code(rt::OneshotReceiver<RemoteReplyResult>& rx) {
    auto got = take(rx);
    if (!got) return "(no answer)";
    return got->ok() ? "(reply)" : got->error().code;
  }

  static std::vector<std::uint64_t> call_ids(const RemoteOut& out) {
    std::vector<std::uint64_t> ids;
    for (const auto& e : out.send)
      if (const auto* k = e.body.call()) ids.push_back(k->id);
    return ids;
  }

  // Tasks run on the runtime's worker; give them a moment, never long.
  template <class F>
  static void wait_for(F done) {
    // Waits in real time, because the worker runs on its own thread whatever the manual clock
    // says. The condition is checked once more at the end, so a timeout fails the test.
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done());
  }

  // Atomic, as the worker writes them and the test thread reads them.
  std::atomic<int> grace_ends{0};
  std::atomic<std::uint64_t> lost_generation{0};
};

TEST_F(RemoteTest, NotPairedIsAnsweredAtOnce) {
  auto [req, rx] = call("fs.list");
  // A null computer means not paired. The answer goes out through the request's own channel, with
  // nothing to send.
  auto out = remote_call_start(nullptr, counters, std::move(req));
  EXPECT_TRUE(out.send.empty());
  EXPECT_EQ(error_code(rx), "not_paired");
  auto [ftx, frx] = rt::oneshot<RemoteFeaturesResult>();
  remote_features_reply(nullptr, {std::string(kDev), std::move(ftx)});
  EXPECT_EQ(take(frx)->error(), remote_err_not_paired());
  // The counter holds the last id given, so 0 shows that the refusal used none.
  EXPECT_EQ(counters.call_id, 0u);
}

TEST_F(RemoteTest, QueuedRequestsGoOutInOrderOnLinkUp) {
  rt::OneshotReceiver<RemoteReplyResult> a, b;
  EXPECT_TRUE(start("fs.list", a).connect);
  auto [ftx, frx] = rt::oneshot<RemoteFeaturesResult>();
  EXPECT_TRUE(remote_features_reply(&c, {std::string(kDev), std::move(ftx)}).connect);
  EXPECT_TRUE(start("fs.stat", b).connect);
  // The features query waits in the same queue as the calls, which keeps the order between them.
  EXPECT_EQ(c.queue.size(), 3u);
  EXPECT_FALSE(a.ready());
  EXPECT_FALSE(frx.ready());

  auto out = link_up();
  // Three were queued but two are sent: the features query is answered on this side from the list
  // that came with the link.
  ASSERT_EQ(out.send.size(), 2u);
  EXPECT_EQ(out.send[0].body.call()->service, "fs.list");
  EXPECT_EQ(out.send[1].body.call()->service, "fs.stat");
  EXPECT_EQ(call_ids(out), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(take(frx)->value(), (std::vector<std::string>{"files", "file_ops"}));
  EXPECT_TRUE(c.queue.empty());

  // A call admitted later takes the next id.
  rt::OneshotReceiver<RemoteReplyResult> d;
  // The calls above took 1 and 2 and the features query none, so the next id is 3.
  EXPECT_EQ(call_ids(start("fs.list", d)), (std::vector<std::uint64_t>{3}));
}

TEST_F(RemoteTest, FeatureRefusalsSendNothing) {
  link_up("id", {"files_off"});
  rt::OneshotReceiver<RemoteReplyResult> git, files;
  // The git feature is missing and files_off is advertised, so the call is refused as switched
  // off, not as unsupported.
  EXPECT_TRUE(start("git.status", git, "git").send.empty());
  auto got = take(git);
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().code, "not_allowed");
  EXPECT_EQ(got->error().message,
            "\u201cAllow other devices to view files\u201d is off on this computer");
  EXPECT_EQ(counters.call_id, 0u);
  // A refused call must not be kept as pending, or a later link could ask it again.
  EXPECT_TRUE(c.pending.empty());
}

TEST_F(RemoteTest, RepliesMatchTheirCallOnceAndDuplicatesAreDropped) {
  link_up();
  rt::OneshotReceiver<RemoteReplyResult> a, b;
  start("fs.list", a);
  start("fs.list", b);
  Reply r;
  // The second call is answered first: replies are matched by id, not by order.
  r.id = 2;
  r.payload = proto::Bytes::copy(std::string_view("first"));
  remote_reply_in(&c, r);
  r.payload = proto::Bytes::copy(std::string_view("second"));
  // The first reply already took call 2 out of the pending ones, so this one finds nothing and
  // can't replace the answer.
  remote_reply_in(&c, r);  // same id again
  r.id = 99;
  remote_reply_in(&c, r);  // never asked
  auto got = take(b);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(std::string((*got)->payload.begin(), (*got)->payload.end()), "first");
  EXPECT_FALSE(a.ready());
  EXPECT_EQ(c.pending.size(), 1u);
  EXPECT_EQ(c.pending.count(1), 1u);
}

TEST_F(RemoteTest, NewLinkReasksByIdentityAndMethod) {
  struct Case {
    const char* name;
    std::string identity;
    std::vector<std::uint64_t> resent;
    std::string move_answer;
  };
  // The move gets id 1 and the list id 2. Under the same identity both are sent again. Under
  // another one, 1 fails and just 2 goes out, because the method table marks fs.list for asking
  // again but not fs.move.
  const Case cases[] = {
      {"same identity: everything again", "id-1", {1, 2}, "(no answer)"},
      {"identity changed: only re-ask calls", "id-2", {2}, "disconnected"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Computer and counters start afresh for each case; otherwise the second case would go on from
    // id 3.
    c = RemoteComputer{std::string(kDev), clock};
    counters = {};
    link_up("id-1");
    rt::OneshotReceiver<RemoteReplyResult> move, list;
    start("fs.move", move, "file_ops");
    start("fs.list", list);
    drop();
    auto out = link_up(k.identity);
    EXPECT_EQ(call_ids(out), k.resent);
    EXPECT_EQ(error_code(move), k.move_answer);
    EXPECT_FALSE(list.ready());
    // A call sent again counts as belonging to the new link: its generation is now 1.
    EXPECT_EQ(c.pending.at(2).generation, 1u);
  }
}

TEST_F(RemoteTest, GraceFailsPendingWorkUnlessANewLinkCameFirst) {
  link_up();
  rt::OneshotReceiver<RemoteReplyResult> a;
  start("fs.list", a);
  const auto out = drop();
  EXPECT_TRUE(out.reset_sessions && out.publish_peers && out.fail_project_changes);
  EXPECT_FALSE(a.ready());  // kept through the grace

  // A new link within the grace: the grace ends without a word.
  wait_for([&] { return clock.sleepers() == 1; });
  link_up();
  // The new link takes the grace task off the clock. Waiting for that first means the 25 s below,
  // past the 20 s limit, can't wake it.
  wait_for([&] { return clock.sleepers() == 0; });
  clock.advance(std::chrono::seconds{25});
  // Gives the worker real time in which a wrong callback would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(grace_ends.load(), 0);

  // Dropped again and left alone: the link-lost command comes after 20 s.
  drop();
  wait_for([&] { return clock.sleepers() == 1; });
  clock.advance(std::chrono::seconds{19});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(grace_ends.load(), 0);
  clock.advance(std::chrono::seconds{1});
  wait_for([&] { return grace_ends.load() == 1; });
  // Two drops have happened, and the command carries the generation of the second.
  EXPECT_EQ(lost_generation.load(), 2u);

  remote_link_lost(&c, 1);  // an older drop's command changes nothing
  // The call was asked again on the second link, so the command of the first drop no longer
  // applies to it.
  EXPECT_FALSE(a.ready());
  remote_link_lost(&c, lost_generation.load());
  EXPECT_EQ(error_code(a), "disconnected");
}

TEST_F(RemoteTest, WithAHubADropFailsAtOnce) {
  link_up();
  rt::OneshotReceiver<RemoteReplyResult> a;
  start("fs.list", a);
  rt::OneshotReceiver<RemoteStreamResult> s;
  open("fs.read", s);
  auto opened = take(s);
  ASSERT_TRUE(opened && opened->ok());
  // With a hub there is no grace: call and stream have their error when the drop returns, and no
  // timer is left on the clock.
  drop(true);
  EXPECT_EQ(error_code(a), "disconnected");
  // The stream was already open, so its error comes out when the requester reads from it.
  auto item = rt::block_on(runtime.executor(), (*opened)->stream.open_result());
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().code, "disconnected");
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(RemoteTest, StreamsAreCappedAtSixtyFour) {
  link_up();
  std::vector<RemoteOpened> held;
  for (int i = 0; i < 64; ++i) {
    rt::OneshotReceiver<RemoteStreamResult> rx;
    open("fs.read", rx);
    auto got = take(rx);
    ASSERT_TRUE(got && got->ok());
    // Numbers start at 1 and go up by one for each stream opened.
    EXPECT_EQ((*got)->stream.id(), static_cast<std::uint32_t>(i + 1));
    held.push_back(std::move(got->value()));
  }
  // Unlike the call counter, this one holds the next number to give: 64 streams used 1 to 64. The
  // busy refusal below leaves it at 65.
  EXPECT_EQ(counters.stream, 65u);
  rt::OneshotReceiver<RemoteStreamResult> rx;
  open("fs.read", rx);
  auto busy = take(rx);
  ASSERT_TRUE(busy && !busy->ok());
  EXPECT_EQ(busy->error(), remote_err_busy());
  EXPECT_EQ(counters.stream, 65u);

  // A slot freed is a slot to use; an unknown service rides lane 2.
  held.pop_back();
  open("some.other", rx, "files");
  auto got = take(rx);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->lane, 2);
  // The freed slot had number 64, but numbers are not reused, so the new stream gets 65.
  EXPECT_EQ((*got)->stream.id(), 65u);
  // Empties the main input to reach the newest envelope. The Open is found there although the
  // stream's own lane is 2.
  const auto sent = [&] {
    std::vector<Envelope> all;
    while (auto e = inputs.main.try_recv()) all.push_back(std::move(*e));
    return all;
  }();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().body.open()->window, mux::kStreamWindow);
}

TEST_F(RemoteTest, UnpairingAnswersEverythingNotPaired) {
  link_up();
  rt::OneshotReceiver<RemoteReplyResult> pending, queued;
  // The first call is left pending by the drop and the next is queued without a link, so unpairing
  // meets both kinds.
  start("fs.list", pending);
  drop();
  start("fs.list", queued);
  const auto out = remote_unpaired(c);
  EXPECT_TRUE(out.stop_forwards);
  EXPECT_EQ(error_code(pending), "not_paired");
  EXPECT_EQ(error_code(queued), "not_paired");
  EXPECT_TRUE(c.queue.empty());
}

TEST_F(RemoteTest, FailedAttemptAnswersTheQueueWithItsCode) {
  rt::OneshotReceiver<RemoteReplyResult> a;
  start("fs.list", a);
  // The error of the connection attempt reaches the queued requests unchanged, code and text.
  remote_fail_queued(c, {"unreachable", "The computer can't be reached"});
  auto got = take(a);
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error(), (RemoteError{"unreachable", "The computer can't be reached"}));
}

TEST_F(RemoteTest, FeaturesChangeOnlyWhenTheListDoes) {
  EXPECT_TRUE(remote_features_in(&c, {"files", "git"}));
  EXPECT_FALSE(remote_features_in(&c, {"files", "git"}));
  // The lists are compared in order: the same names the other way round count as a change.
  EXPECT_TRUE(remote_features_in(&c, {"git", "files"}));
  EXPECT_FALSE(remote_features_in(nullptr, {"x"}));
  // B has the feature but its flag is false, and C's voices is a longer name and not a match, so A
  // alone is found.
  const PeerOffer peers[] = {
      {"A", true, {"voice"}}, {"B", false, {"voice"}}, {"C", true, {"voices"}}};
  EXPECT_EQ(remote_peers_with_feature(peers, "voice"), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace tamba::core::calls
