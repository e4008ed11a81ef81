// The remote-call owner on its own: requests by computer, link changes,
// the grace that ends through the actor's command, and what it hands back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/session/calls/owner.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::calls {
namespace {

const std::string kDev = "DEVICEAAAAAAAAAA";

// Drives one RemoteOwner through its public calls. The two callbacks stand for the actor: one
// notes that a grace ended, the other that a stream was let go. Neither calls back into the owner;
// the tests do that step themselves.
class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest() { i18n::i18n_set_lang(i18n::Lang::en); }

  rt::ManualClock clock;
  rt::Runtime runtime{1};
  // Atomic, because the grace callback runs on the runtime's worker while the test thread reads
  // the values.
  std::atomic<int> graces{0};
  std::atomic<std::uint64_t> grace_generation{0};
  RemoteOwner owner{RemoteOwnerEnv{&clock, runtime.executor(), false,
                                   [this](std::string dev, std::uint64_t generation) {
                                     EXPECT_EQ(dev, kDev);
                                     // Stored before the count goes up, so a test that has seen
                                     // the count can rely on the generation.
                                     grace_generation = generation;
                                     ++graces;
                                   },
                                   [this](const std::string& dev, std::uint32_t stream) {
                                     EXPECT_EQ(dev, kDev);
                                     released.push_back(stream);
                                     return true;
                                   }}};
  std::vector<std::uint32_t> released;  // the streams reported to the actor
  std::shared_ptr<mux::Mux> mux = mux::Mux::create(clock);
  pace::LinkSenders senders;
  pace::LinkInputs inputs;

  // Brings a link up, also after an earlier one. The multiplexer gets its inputs and the owner the
  // features before link_up, because link_up sends the queue at once: calls are checked against
  // the features and streams write to the link. The same multiplexer is used for each link, which
  // lets open streams live on.
  RemoteOut up(std::vector<std::string> features = {"files"}) {
    auto [tx, rx] = pace::link_inputs_new();
    senders = std::move(tx);
    inputs = std::move(rx);
    mux->set_link({senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
                  1, 1);
    owner.features_set(kDev, std::move(features));
    return owner.link_up(kDev, mux);
  }

  // The call carries no id; the owner gives it one. Passing paired as false stands for a computer
  // that has left the link table.
  rt::OneshotReceiver<RemoteReplyResult> ask(std::string service, RemoteOut* out = nullptr,
                                             std::string feature = "files", bool paired = true) {
    auto [tx, rx] = rt::oneshot<RemoteReplyResult>();
    Call k;
    k.service = std::move(service);
    RemoteOut o = owner.call({kDev, std::move(k), std::move(feature), std::move(tx)}, paired);
    if (out) *out = std::move(o);
    return std::move(rx);
  }
  rt::OneshotReceiver<RemoteStreamResult> open(std::string service, RemoteOut* out = nullptr) {
    auto [tx, rx] = rt::oneshot<RemoteStreamResult>();
    Open o;
    o.service = std::move(service);
    RemoteOut r = owner.stream({kDev, std::move(o), "files", std::move(tx)}, true);
    if (out) *out = std::move(r);
    return std::move(rx);
  }

  template <class T>
  std::optional<T> take(rt::OneshotReceiver<T>& rx) {
    // Without this check, recv would block for good on a request that has no answer yet.
    if (!rx.ready()) return std::nullopt;
    return rt::block_on(runtime.executor(), rx.recv());
  }
  std::string code(rt::OneshotReceiver<RemoteReplyResult>& rx) {
    auto got = take(rx);
    if (!got) return "(no answer)";
    return got->ok() ? "(reply)" : got->error().code;
  }
  // Picks the call ids out of what is to be sent and keeps their order; other envelopes are
  // skipped.
  static std::vector<std::uint64_t> ids(const RemoteOut& out) {
    std::vector<std::uint64_t> v;
    for (const auto& e : out.send)
      if (const auto* k = e.body.call()) v.push_back(k->id);
    return v;
  }
  template <class F>
  static bool wait_for(F done) {
    // Polls in real time, for about two seconds at least, because the manual clock doesn't govern
    // when the worker runs.
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
};

TEST_F(OwnerTest, AnUnpairedComputerIsAnsweredNotPairedAndLeavesNothing) {
  RemoteOut out;
  auto queued = ask("fs.list", &out);
  // With no link, the request is queued and the caller is told to connect.
  EXPECT_TRUE(out.connect);
  EXPECT_TRUE(owner.has_work(kDev));
  // The computer left the link table before its link came.
  auto late = ask("fs.list", nullptr, "files", false);
  EXPECT_EQ(code(late), "not_paired");
  // The late request, marked unpaired, also answers the one queued before it and removes the
  // computer's entry.
  EXPECT_EQ(code(queued), "not_paired");
  EXPECT_EQ(owner.find(kDev), nullptr);
  auto [ftx, frx] = rt::oneshot<RemoteFeaturesResult>();
  owner.features_query({kDev, std::move(ftx)}, false);
  EXPECT_EQ(take(frx)->error(), remote_err_not_paired());
}

TEST_F(OwnerTest, QueuedRequestsGoOutInOrderWithStreamsAfterTheCallsBeforeThem) {
  auto stream_first = open("fs.read");
  auto a = ask("fs.list");
  auto stream_second = open("fs.read");
  auto [ftx, frx] = rt::oneshot<RemoteFeaturesResult>();
  owner.features_query({kDev, std::move(ftx)}, true);
  RemoteOut out = up({"files", "git"});
  // The stream ahead of every call opens at once; the one behind a call
  // waits until the call went out.
  auto first = take(stream_first);
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->stream.id(), kRemoteStreamFirst);
  // Just one call goes out, with id 1: streams and the features query take no call ids.
  EXPECT_EQ(ids(out), (std::vector<std::uint64_t>{1}));
  // Opening a stream writes to the link directly, whereas calls are handed back for the caller to
  // send. A stream queued behind a call is therefore handed back as well, to be opened through
  // open_after once the call is out.
  ASSERT_EQ(out.then_open.size(), 1u);
  EXPECT_FALSE(stream_second.ready());
  EXPECT_EQ(take(frx)->value(), (std::vector<std::string>{"files", "git"}));
  owner.open_after(kDev, std::move(out.then_open));
  auto second = take(stream_second);
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ((*second)->stream.id(), kRemoteStreamFirst + 1);
  // Requesters' and views' streams share the counter.
  EXPECT_EQ(owner.stream_take(), kRemoteStreamFirst + 2);
}

TEST_F(OwnerTest, CallsOnTheCurrentLinkAreNotAskedAgainByItsResume) {
  up();
  // Fixes the identity of the first link. The resume further down names the same one, so
  // unanswered calls may be asked again.
  owner.resumed(kDev, 5);
  auto before = ask("fs.list");
  owner.link_dropped(kDev);
  up();
  auto after = ask("fs.list");
  RemoteOut out = owner.resumed(kDev, 5);
  // Call 1 was asked on the dropped link and is sent again. Call 2 already went out on the current
  // link; repeating it would ask the computer twice.
  EXPECT_EQ(ids(out), (std::vector<std::uint64_t>{1}));
  Reply r;
  r.id = 2;
  owner.reply_in(kDev, r);
  EXPECT_EQ(code(after), "(reply)");
  // The reply named id 2, so call 1 goes on waiting.
  EXPECT_FALSE(before.ready());
}

// Counted from the drop, the new link comes at 5 s, nothing has ended at 19 s, and the grace ends
// at 20 s. The new link alone doesn't stop it, because no resume followed.
TEST_F(OwnerTest, TheGraceEndsThroughTheCommandAndSparesALaterLink) {
  up();
  auto dropped = ask("fs.list");
  auto stream = open("fs.read");
  auto opened = take(stream);
  ASSERT_TRUE(opened && opened->ok());
  RemoteOut out = owner.link_dropped(kDev);
  EXPECT_TRUE(out.fail_project_changes && out.publish_peers);
  clock.advance(std::chrono::seconds{5});
  up();  // linked again, but never resumed
  auto current = ask("fs.list");
  clock.advance(std::chrono::seconds{14});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(graces.load(), 0);
  clock.advance(std::chrono::seconds{1});
  ASSERT_TRUE(wait_for([&] { return graces.load() == 1; }));
  owner.grace_ended({kDev, {grace_generation.load() - 1}});  // an older drop's: nothing
  EXPECT_FALSE(dropped.ready());
  // The generation noted by the callback matches, so the call from the dropped link fails. The
  // call made on the new link is spared.
  owner.grace_ended({kDev, {grace_generation.load()}});
  EXPECT_EQ(code(dropped), "disconnected");
  EXPECT_FALSE(current.ready());
  // The stream rides on the new link.
  EXPECT_FALSE((*opened)->stream.try_recv().has_value());
  // The stream was opened before the drop and is still counted, as it belongs to the multiplexer
  // and not to one link.
  EXPECT_EQ(mux->stream_count(), 1u);
}

TEST_F(OwnerTest, FeaturesFromTheComputerAreCheckedAndTellWhenTheyChanged) {
  up({"files"});
  auto refused = ask("git.status", nullptr, "git");
  EXPECT_EQ(code(refused), "unsupported");
  EXPECT_TRUE(owner.features_in(kDev, {"files", "git"}));
  // The same list a second time reports no change, and neither does a list from a computer the
  // owner doesn't know.
  EXPECT_FALSE(owner.features_in(kDev, {"files", "git"}));
  EXPECT_FALSE(owner.features_in("SOMEONEELSE00000", {"git"}));
  RemoteOut out;
  auto passed = ask("git.status", &out, "git");
  // The refused call used up no id, so the first one that passes gets 1.
  EXPECT_EQ(ids(out), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(owner.features(kDev), (std::vector<std::string>{"files", "git"}));
}

TEST_F(OwnerTest, UnpairingAnswersAllAndStopsTheForwards) {
  up();
  // One call is left unanswered on the dropped link and the next waits in the queue; unpairing has
  // to answer both kinds.
  auto pending = ask("fs.list");
  owner.link_dropped(kDev);
  auto queued = ask("fs.list");
  RemoteOut out = owner.unpaired(kDev);
  EXPECT_TRUE(out.stop_forwards);
  EXPECT_EQ(code(pending), "not_paired");
  EXPECT_EQ(code(queued), "not_paired");
  EXPECT_FALSE(owner.has_work(kDev));
  // Its grace ends with it: nothing comes later.
  clock.advance(std::chrono::seconds{30});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(graces.load(), 0);
}

TEST_F(OwnerTest, StreamTimersCheckOnlyTheComputersOwnStreams) {
  up();
  auto stream = open("fs.read");
  auto opened = take(stream);
  ASSERT_TRUE(opened && opened->ok());
  const auto id = (*opened)->stream.id();
  // A timer for another computer or for an unknown stream number must leave the open stream alone.
  owner.stream_timer({"SOMEONEELSE00000", id});
  owner.stream_timer({kDev, id + 7});
  owner.stream_timer({kDev, id});  // open and held: kept
  EXPECT_EQ(mux->stream_count(), 1u);
  // Dropped, it is reported and stays until the actor's timer checks it.
  opened->value().stream.release();
  // Releasing the stream reports its number through the callback but doesn't remove it. The
  // removal waits for stream_timer, so the count goes from 1 to 0 after that call.
  ASSERT_EQ(released, std::vector<std::uint32_t>{id});
  EXPECT_EQ(mux->stream_count(), 1u);
  owner.stream_timer({kDev, id});
  EXPECT_EQ(mux->stream_count(), 0u);
}

}  // namespace
}  // namespace tamba::core::calls
