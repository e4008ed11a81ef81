// The requester's side: the one-shot answer with its deadline, and the
// reply turned into the response message.
#include <gtest/gtest.h>

#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/calls/await.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::calls {
namespace {

namespace v1 = proto::v1;

// Holds a clock that moves when a test advances it and a runtime with one worker. Tasks run on
// that worker while the test thread plays the actor or moves time.
class AwaitTest : public ::testing::Test {
 protected:
  AwaitTest() { i18n::i18n_set_lang(i18n::Lang::en); }

  template <class T>
  T run(rt::Task<T> task) {
    // Blocks the test thread until the task ends. A task that still needs this thread, to advance
    // the clock or to send an answer, would hang here; such tasks are spawned first and joined
    // later.
    return rt::block_on(runtime.executor(), std::move(task));
  }

  rt::ManualClock clock;
  rt::Runtime runtime{1};
};

TEST_F(AwaitTest, ClosedChannelIsDisconnectedAndSilenceTimesOut) {
  {
    auto [tx, rx] = rt::oneshot<RemoteReplyResult>();
    tx = {};  // the actor dropped the request
    // The clock stands still, so the 20 s deadline can't pass: the error has to come from the
    // dropped sender.
    auto got = run(remote_await(clock, std::move(rx), std::chrono::seconds{20}));
    EXPECT_EQ(got.error(), remote_err_disconnected());
  }
  auto [tx, rx] = rt::oneshot<RemoteReplyResult>();
  // Spawned, because this thread has to move the clock while the task waits.
  auto waiting =
      rt::spawn(runtime.executor(), remote_await(clock, std::move(rx), std::chrono::seconds{1800}));
  while (clock.sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above waits until the task sleeps on the clock. Moved earlier, the clock could make
  // the deadline count from a later time, and 1800 s in total would not reach it. Here 1799 s have
  // passed and one is left.
  clock.advance(std::chrono::seconds{1799});
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(std::chrono::seconds{1});
  auto got = run(waiting.join());
  EXPECT_EQ(got.error(), remote_err_timeout());
  // The receiver was moved into the task and went with it, so send reports false instead of
  // storing the reply.
  EXPECT_FALSE(tx.send(Reply{}));  // too late: nobody listens
}

TEST_F(AwaitTest, ReplyBecomesTheResponseOrItsError) {
  v1::FsEntry entry;
  entry.path = "/tmp/a";
  entry.size = 12;
  Reply ok;
  ok.payload = proto::Bytes(proto::encode(entry));
  auto decoded = remote_reply_decode<v1::FsEntry>(ok);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->path, "/tmp/a");

  Reply failed = ok;
  // The payload is still the valid entry from above: an error code wins over a payload that would
  // decode.
  failed.error_code = "not_found";
  EXPECT_EQ(remote_reply_decode<v1::FsEntry>(failed).error(), (RemoteError{"not_found", ""}));
  // With the code empty, the text alone is enough to make the reply an error.
  failed.error_code.clear();
  failed.error = "gone";
  EXPECT_EQ(remote_reply_decode<v1::FsEntry>(failed).error(), (RemoteError{"", "gone"}));

  Reply garbage;
  // A payload that can't be decoded becomes a bad_request error with a text, not a half-filled
  // entry.
  garbage.payload = proto::Bytes(std::vector<std::uint8_t>{0x0a, 0x05, 'x'});
  auto bad = remote_reply_decode<v1::FsEntry>(garbage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_request");
  EXPECT_FALSE(bad.error().message.empty());
}

TEST_F(AwaitTest, CallThroughTheActorCarriesMethodAndFeature) {
  RemoteCounters counters;
  RemoteComputer c{"DEV", clock};
  c.linked = true;
  c.features = {"files"};
  std::vector<Envelope> sent;
  // Plays the actor and the computer in one step: the call is started and its reply handed in
  // before the sink returns. The one-shot keeps the answer until the requester looks for it.
  RemoteSink sink = [&](RemoteRequest r) {
    auto out = remote_call_start(&c, counters, std::get<RemoteCallRequest>(std::move(r)));
    for (auto& e : out.send) sent.push_back(e);
    // The computer answers at once.
    v1::FsEntry entry;
    entry.path = "/srv";
    Reply reply;
    // The id was given by remote_call_start, and the reply finds its call by it, so it is read
    // back from the envelope.
    reply.id = sent.back().body.call()->id;
    reply.payload = proto::Bytes(proto::encode(entry));
    remote_reply_in(&c, std::move(reply));
  };
  auto got = run(remote_call<v1::FsEntry>(sink, clock, "DEV", "fs.stat", v1::EmptyRecord{}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/srv");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.call()->service, "fs.stat");
  EXPECT_EQ(sent[0].body.call()->device_id, "DEV");

  c.features = {};
  auto old = run(remote_call<v1::FsEntry>(
      [&](RemoteRequest r) {
        // The result can be ignored: a refused call has nothing to send, and its error goes
        // straight into the request's one-shot.
        remote_call_start(&c, counters, std::get<RemoteCallRequest>(std::move(r)));
      },
      clock, "DEV", "git.status", v1::EmptyRecord{}));
  EXPECT_EQ(old.error().code, "unsupported");

  // A sink whose actor has ended drops the request.
  auto gone = run(remote_features_query([](RemoteRequest) {}, clock, "DEV"));
  EXPECT_EQ(gone.error(), remote_err_disconnected());
}

TEST_F(AwaitTest, VoiceStreamIsAcceptedOrEndsWithTheComputersError) {
  RemoteCounters counters;
  RemoteComputer c{"DEV", clock};
  auto [senders, inputs] = pace::link_inputs_new();
  // The multiplexer gets downgraded handles; the senders themselves stay in this scope until the
  // test ends.
  c.mux->set_link({senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
                  1, 0);
  c.linked = true;
  c.features = {"voice"};
  RemoteSink sink = [&](RemoteRequest r) {
    remote_stream_open(&c, counters, std::get<RemoteStreamRequest>(std::move(r)));
  };
  struct Case {
    const char* name;
    std::optional<StreamEnd> end;
  };
  const Case cases[] = {{"accepted", std::nullopt},
                        {"refused", mux::stream_end_of("unsupported", "no model")}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Runs on the worker, since opening completes when this thread dispatches the accept or the
    // end below.
    auto opening = rt::spawn(runtime.executor(), remote_voice_stream_open(sink, clock, "DEV"));
    std::optional<Envelope> open_sent;
    while (!open_sent || !open_sent->body.open()) {  // the last case's end may come first
      open_sent = inputs.main.try_recv();
      if (!open_sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(open_sent->body.open());
    EXPECT_EQ(open_sent->body.open()->service, "voice.recognize");
    EXPECT_EQ(open_sent->body.open()->window, mux::kStreamWindow);
    Envelope answer;
    // The opener chose the stream number, and dispatch finds the waiting stream by it.
    answer.stream = open_sent->stream;
    if (k.end) {
      answer.body.set_stream_end(*k.end);
    } else {
      answer.body.set_stream_accept(v1::StreamAccept{});
    }
    c.mux->dispatch(answer.stream, answer);
    auto got = run(opening.join());
    if (k.end) {
      EXPECT_EQ(got.error(), (RemoteError{"unsupported", "no model"}));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id(), open_sent->stream);
    }
  }
}

}  // namespace
}  // namespace tamba::core::calls
