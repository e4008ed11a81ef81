// The remote operations and voice through the bridge over a live link to
// the stand-in computer: git on its repository, its ports and usage, file
// reads, and voice sessions from the first audio to the last update.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "api_remote/harness.hpp"
#include "support/computer.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/session/calls/remote.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi::testing {
namespace {

namespace fs = std::filesystem;
namespace ops = bridge::ops;
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace tamba::core::mux;
using tamba::testing::StandInComputer;

// mkdtemp replaces the six X characters inside the buffer it is given, so the template has to live
// in a writable string. The path is built from that buffer before the string goes away.
fs::path temp_dir() {
  std::string t = (fs::temp_directory_path() / "api-remote-XXXXXX").string();
  return fs::path(::mkdtemp(t.data()));
}

// The client actor's part for one computer over a live link: requests
// admitted on the actor's rules, replies and stream messages delivered.
struct Live {
  // Members are initialised in the order they are declared. The computer's arguments read root, so
  // root has to stay above it.
  fs::path root = temp_dir();
  core::rt::Runtime runtime{2};
  StandInComputer computer;
  // Held while a request is admitted and while a reply is matched, since the two can arrive on
  // different threads and both work on `remote`. A test that changes `remote` after construction
  // takes it too.
  std::mutex actor_mu;
  calls::RemoteCounters counters;
  calls::RemoteComputer remote{"DEV", core::rt::system_clock()};
  // The mux and the link task are given downgraded handles only. The full ones stay here, and the
  // destructor lets go of them before it waits for the task.
  LinkSenders senders;
  core::rt::JoinHandle<void> task;
  // Kept by the fixture as well as by the environment, so that a test can ask whether a session is
  // still registered.
  std::shared_ptr<VoiceRegistry> voice = std::make_shared<VoiceRegistry>();
  std::mutex updates_mu;
  std::condition_variable updates_cv;
  std::vector<UiVoiceSession> updates;

  // Builds the link from the inside out: connect, create the link's inputs, attach the mux, start
  // the task, send the resume. The environment is installed last, so no operation can reach admit
  // before there is a link to send on.
  explicit Live(std::string voice_mode = "normal")
      : computer({"--link", "--files-root", root.string(), "--ports", "70000,22", "--voice",
                  std::move(voice_mode)}) {
    // PortsUsageAndFeatures counts these five, so a change here changes its expected number.
    remote.features = {"git", "files", "tunnel", "token_usage", "voice"};
    auto out = core::rt::block_on(runtime.executor(), computer.connect());
    // ASSERT macros return from the function and so cannot be used in a constructor. The exception
    // makes the test fail instead.
    if (!out.ok()) throw std::runtime_error(out.error().text());
    auto [tx, inputs] = link_inputs_new();
    senders = std::move(tx);
    remote.mux->set_link(
        {senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()}, 1, 1);
    remote.linked = true;
    LinkTaskArgs a{LinkId{"DEV", 1},
                   std::move(out->channel),
                   std::move(inputs),
                   senders.main.downgrade(),
                   [this](LinkEvent e) { on_link(std::move(e)); },
                   &core::rt::system_clock()};
    task = core::rt::spawn(runtime.executor(), client_link_pace_task(std::move(a)));
    // The opening message of this side. The computer's own resume comes back through on_link,
    // which applies it to the mux.
    Envelope resume;
    resume.body.set_resume(remote.mux->resume_build());
    EXPECT_EQ(senders.main.try_send(std::move(resume)), core::rt::TrySend::sent);

    // Only what these tests use is filled in. The forward and transfer tables keep their defaults,
    // so operations on them belong in remote_test.cpp, whose environment has both.
    RemoteEnv env;
    env.sink = [this](calls::RemoteRequest r) { admit(std::move(r)); };
    env.executor = runtime.executor();
    env.voice = voice;
    // Runs on whichever thread publishes, hence the lock. The notification wakes wait_updates to
    // count again.
    env.voice_publish = [this](UiVoiceSession s) {
      std::lock_guard lk(updates_mu);
      updates.push_back(std::move(s));
      updates_cv.notify_all();
    };
    remote_env_install(std::move(env));
  }
  // Teardown runs in a fixed order. Removing the environment first keeps new operations from
  // entering admit through a dying object. Then the senders go, the task gets up to 10 s to
  // finish, and the files are removed last.
  ~Live() {
    remote_env_install(std::nullopt);
    senders = {};
    try {
      (void)core::rt::block_on(runtime.executor(),
                               core::rt::timeout(core::rt::system_clock(), 10s, task.join()));
    } catch (...) {
    }
    // Covers the case where the wait above ran out. Errors from that wait are swallowed because a
    // destructor must not throw.
    task.abort();
    fs::remove_all(root);
  }

  // Each kind of request has its own function, which works on `remote` and fills `out` with the
  // envelopes to send. Sending happens while the lock is still held, so envelopes enter the main
  // queue in the order their requests were admitted.
  void admit(calls::RemoteRequest r) {
    std::lock_guard lk(actor_mu);
    calls::RemoteOut out;
    if (auto* c = std::get_if<calls::RemoteCallRequest>(&r)) {
      out = calls::remote_call_start(&remote, counters, std::move(*c));
    } else if (auto* s = std::get_if<calls::RemoteStreamRequest>(&r)) {
      out = calls::remote_stream_open(&remote, counters, std::move(*s));
    } else if (auto* f = std::get_if<calls::RemoteFeaturesRequest>(&r)) {
      out = calls::remote_features_reply(&remote, std::move(*f));
    }
    for (auto& e : out.send) (void)senders.main.try_send(std::move(e));
  }

  // Sorts what the link reports. A lost link suspends the streams. A message with a stream number
  // goes to the mux, and on stream 0 only a resume or a reply is acted on.
  void on_link(LinkEvent e) {
    if (std::holds_alternative<LinkDown>(e)) {
      remote.mux->suspend_all();
    } else if (auto* msg = std::get_if<PeerMessage>(&e)) {
      const Envelope& env = msg->envelope;
      if (env.stream != 0) {
        remote.mux->dispatch(env.stream, env);
      } else if (const auto* r = env.body.resume()) {
        remote.mux->resume_apply(*r);
      } else if (const auto* reply = env.body.reply()) {
        std::lock_guard lk(actor_mu);
        calls::remote_reply_in(&remote, *reply);
      }
    }
  }

  // Waits for `n` updates in all; what has arrived.
  std::vector<UiVoiceSession> wait_updates(std::size_t n) {
    // Gives up after 10 s and returns what there is, which may be fewer or more than `n`, so
    // callers check the size themselves. With `n` 0 the condition already holds and the call
    // returns at once.
    std::unique_lock lk(updates_mu);
    updates_cv.wait_for(lk, 10s, [&] { return updates.size() >= n; });
    return updates;
  }
  bool session_ends(std::uint64_t id) {
    // Polls the registry, up to 500 times 10 ms or about 5 s, because a session may leave it some
    // time after its last update.
    for (int i = 0; i < 500 && voice->contains(id); ++i) std::this_thread::sleep_for(10ms);
    return !voice->contains(id);
  }
};

std::uint16_t u16_of(ui::Reply& r) { return static_cast<std::uint16_t>(r.u8() | r.u8() << 8); }

TEST(RemoteLive, GitStatusAndLogOfTheStandInRepository) {
  Live live;
  ui::Reply status(bridge_call(91, Args().str("DEV").str("").data()));
  ASSERT_EQ(status.action(), 0);
  // The line starts with "GITREPO" and a space, 8 characters in all, and the rest is the path. It
  // is made canonical below because the temporary directory may be reached through a symbolic
  // link.
  const std::string repo = live.computer.until("GITREPO").substr(8);
  EXPECT_EQ(status.str(), fs::canonical(repo).string());  // top
  EXPECT_EQ(status.str(), "main");                        // branch
  // Kept to compare with the log further down: the only commit listed there has to be this one.
  const std::string head = status.str();
  EXPECT_EQ(head.size(), 40u);
  EXPECT_EQ(status.str(), "");  // upstream
  (void)status.u32();
  (void)status.u32();
  (void)status.u8();
  (void)status.u8();
  ASSERT_EQ(status.u32(), 2u);
  // Keyed by path, so the test does not depend on the order in which the files are listed.
  std::map<std::string, std::int32_t> kinds;
  for (int i = 0; i < 2; ++i) {
    const std::string path = status.str();
    (void)status.str();
    (void)status.i32();
    // The second of two neighbouring i32 fields. The one read just before it is skipped, so both
    // reads have to stay in this order.
    kinds[path] = status.i32();
    (void)status.u32();
    (void)status.u32();
    (void)status.u8();
  }
  // Modified (wire 2) and untracked (wire 8) through the kind map.
  EXPECT_EQ(kinds, (std::map<std::string, std::int32_t>{{"a.txt", 1}, {"b.txt", 7}}));

  ui::Reply log(
      bridge_call(90, Args().str("DEV").str("").u32(20).u32(0).flag(false).str("").data()));
  ASSERT_EQ(log.action(), 0);
  ASSERT_EQ(log.u32(), 1u);
  EXPECT_EQ(log.str(), head);
  EXPECT_EQ(log.u32(), 0u);  // no parents
  EXPECT_EQ(log.str(), "first commit");
}

TEST(RemoteLive, PortsUsageAndFeatures) {
  Live live;
  ui::Reply ports(bridge_call(108, Args().str("DEV").data()));
  ASSERT_EQ(ports.action(), 0);
  ASSERT_EQ(ports.u32(), 2u);
  EXPECT_EQ(u16_of(ports), 4464);  // 70000 keeps its low 16 bits

  ui::Reply usage(bridge_call(162, Args().str("DEV").u32(7).i32(0).data()));
  ASSERT_EQ(usage.action(), 0);
  ASSERT_EQ(usage.u32(), 1u);
  EXPECT_EQ(usage.str(), "2026-12-31");
  EXPECT_EQ(usage.i32(), 1);
  EXPECT_EQ(usage.i64(), INT64_MAX);
  // Protobuf for field 1 holding 7: 08 is the tag, 07 the value. The second argument was 0, a
  // default, so it adds no bytes.
  live.computer.until("CALL service=agent.usage payload=0807");

  ui::Reply features(bridge_call(128, Args().str("DEV").data()));
  ASSERT_EQ(features.action(), 0);
  EXPECT_EQ(features.u32(), 5u);
}

TEST(RemoteLive, FsReadGathersAtMostWhatItAsked) {
  Live live;
  // The temporary stream closes at the end of this statement, so all ten bytes are in the file
  // before the read starts.
  std::ofstream(live.root / "f.txt") << "0123456789";
  // Asks for 100 bytes of a file that holds 10. A short file is no error: the reply has the 10
  // bytes and the end mark.
  ui::Reply whole(bridge_call(83, Args().str("DEV").str("f.txt").i64(0).i64(100).data()));
  ASSERT_EQ(whole.action(), 0);
  EXPECT_EQ(whole.str(), "f.txt");
  (void)whole.str();
  (void)whole.str();  // kind: the stand-in's fs.read leaves it unset
  EXPECT_EQ(whole.i64(), 10);
  (void)whole.i64();
  (void)whole.str();
  (void)whole.str();
  (void)whole.u8();
  EXPECT_EQ(whole.u32(), 10u);  // the data
  for (char ch : std::string("0123456789")) EXPECT_EQ(whole.u8(), ch);
  EXPECT_EQ(whole.u8(), 1);  // eof
  // The stand-in sends the whole file whatever the length: past 4 bytes the
  // read fails instead of holding more than it asked for.
  ui::Reply cut(bridge_call(83, Args().str("DEV").str("f.txt").i64(0).i64(4).data()));
  EXPECT_EQ(cut.action(), 1);
  EXPECT_EQ(cut.str(), "bad_request");
}

// Gives bytes that follow from the position and the seed, so seed 1 starts 1, 32, 63. Different
// seeds keep the chunks apart, and a hash over the whole shows a lost or swapped chunk.
std::vector<std::uint8_t> audio(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

// Writes the high half of each byte first in lower case, the form the expected VOICEAUDIO line is
// compared in.
std::string sha256_hex(const std::vector<std::uint8_t>& v) {
  const auto d = crypto::sha256({std::span<const std::uint8_t>(v)});
  static const char* x = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += x[b >> 4];
    s += x[b & 15];
  }
  return s;
}

TEST(VoiceLive, RecognisesWhatWasFedIncludingAudioQueuedWhileOpening) {
  Live live;
  // Returns the session id directly instead of through a port. An id above 0 means a session was
  // started.
  const auto id = (*bridge::body_of<ops::voice_start>())("DEV");
  ASSERT_GT(id, 0);
  // 3200 + 3200 + 900 = 7300 bytes, the total expected below.
  const auto a = audio(3200, 1), b = audio(3200, 2), c = audio(900, 3);
  (*bridge::body_of<ops::voice_audio>())(id, a);  // before the stream is open
  (*bridge::body_of<ops::voice_audio>())(id, b);
  // Once the stream is known to be open, the third chunk takes the direct way, while the first two
  // were handed over without waiting for it. The hash then covers both ways and their order.
  ASSERT_FALSE(live.computer.until("OPENED").empty());
  (*bridge::body_of<ops::voice_audio>())(id, c);
  (*bridge::body_of<ops::voice_finish>())(id);

  std::vector<std::uint8_t> fed = a;
  fed.insert(fed.end(), b.begin(), b.end());
  fed.insert(fed.end(), c.begin(), c.end());
  EXPECT_EQ(live.computer.until("VOICEAUDIO"), "VOICEAUDIO bytes=7300 sha256=" + sha256_hex(fed));

  const auto u = live.wait_updates(5);
  ASSERT_EQ(u.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {{"loading", ""},
                                                                 {"listening", "hel"},
                                                                 {"listening", "hello"},
                                                                 {"listening", "hello wor"},
                                                                 {"done", "hello world"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(u[i].id, id);
    EXPECT_EQ(u[i].state, want[i].first) << i;
    EXPECT_EQ(u[i].text, want[i].second) << i;
  }
  EXPECT_EQ(u[2].model, "");       // no model yet
  EXPECT_EQ(u[4].model, "small");  // kept from the event before
  EXPECT_TRUE(u[4].idle);
  // The last update and the removal from the registry are separate steps, so the removal is waited
  // for.
  EXPECT_TRUE(live.session_ends(static_cast<std::uint64_t>(id)));
}

TEST(VoiceLive, FinishThenCancelEndsTheStreamWithoutAnUpdate) {
  Live live("silent");
  const auto id = (*bridge::body_of<ops::voice_start>())("DEV");
  // Waiting here makes this a cancel of an open stream. CancelWhileOpeningSendsNoUpdate covers the
  // other case.
  ASSERT_FALSE(live.computer.until("OPENED").empty());
  (*bridge::body_of<ops::voice_audio>())(id, audio(100, 1));
  (*bridge::body_of<ops::voice_finish>())(id);
  // Finding the text at position 0 is a prefix test. The space after 100 keeps a longer number
  // such as 1000 from matching.
  EXPECT_EQ(live.computer.until("VOICEAUDIO").rfind("VOICEAUDIO bytes=100 ", 0), 0u);
  (*bridge::body_of<ops::voice_cancel>())(id);
  const std::string end = live.computer.until("STREAMEND");
  EXPECT_NE(end.find("code=cancelled error=cancelled"), std::string::npos) << end;
  EXPECT_TRUE(live.session_ends(static_cast<std::uint64_t>(id)));
  // Checked only after the session has left the registry, since a wait for 0 updates does not
  // pause.
  EXPECT_TRUE(live.wait_updates(0).empty());
}

TEST(VoiceLive, EndingsOfASession) {
  struct Case {
    const char* mode;
    bool finish;
    const char* code;
    const char* error;
  };
  for (const auto& k :
       std::vector<Case>{{"reset", false, "model_failed", "the model crashed"},
                         {"end", true, "disconnected", ""},
                         {"huge", false, "bad_request", "voice event frame too large"}}) {
    Live live(k.mode);
    const auto id = (*bridge::body_of<ops::voice_start>())("DEV");
    (*bridge::body_of<ops::voice_audio>())(id, audio(320, 9));
    if (k.finish) (*bridge::body_of<ops::voice_finish>())(id);
    const auto u = live.wait_updates(1);
    ASSERT_EQ(u.size(), 1u) << k.mode;
    EXPECT_EQ(u[0].state, "failed") << k.mode;
    EXPECT_EQ(u[0].error_code, k.code) << k.mode;
    EXPECT_EQ(u[0].error, k.error) << k.mode;
    EXPECT_TRUE(live.session_ends(static_cast<std::uint64_t>(id))) << k.mode;
  }
}

TEST(VoiceLive, CancelWhileOpeningSendsNoUpdate) {
  Live live;
  {
    // Without a link the open waits in the computer's queue.
    std::lock_guard lk(live.actor_mu);
    // admit reads `remote` under the same lock, so the voice_start below is sure to see the link
    // as gone.
    live.remote.linked = false;
  }
  const auto id = (*bridge::body_of<ops::voice_start>())("DEV");
  (*bridge::body_of<ops::voice_audio>())(id, audio(320, 9));
  (*bridge::body_of<ops::voice_cancel>())(id);
  EXPECT_TRUE(live.session_ends(static_cast<std::uint64_t>(id)));
  // Gives a stray update time to show up, because the wait for 0 updates below returns
  // immediately.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(live.wait_updates(0).empty());
}

}  // namespace
}  // namespace tamba::ffi::testing
