// The local daemon connection against the stand-in daemon: proofs computed
// by the stand-in, every failure text, and starting the daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ipc/daemon_standin.hpp"
#include "support/hex.hpp"
#include "tamba-core/host/ipc/connect.hpp"
#include "tamba-i18n/lang.hpp"

namespace {

namespace ipc = tamba::core::ipc;
namespace rt = tamba::core::rt;
using tamba::testing::DaemonHome;
using namespace std::chrono_literals;

using tamba::testing::hex;
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The stand-in's own HMAC, run as a program.
std::string standin_proof(const std::string& key, const std::string& side, const std::string& own,
                          const std::string& peer) {
  // Key and challenges are passed as hex, so the shell has nothing to interpret and the key's line
  // feed survives. An empty peer is written as '' because otherwise the argument would vanish from
  // the command line.
  std::string cmd = std::string(TAMBA_PYTHON) + " " + TAMBA_SOURCE_DIR +
                    "/tests/standins/daemon.py proof " + key + " " + side + " " + own + " " +
                    (peer.empty() ? "''" : peer);
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  // If the program prints nothing the result is empty, and the caller's comparison with a real
  // proof fails.
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Ipc, ProofVectorsMatchTheStandIn) {
  std::vector<std::uint8_t> own(32);
  for (int i = 0; i < 32; ++i) own[i] = static_cast<std::uint8_t>(i);
  const auto key = bytes("tok\n");
  for (std::string side : {"server", "client"}) {
    // The empty peer covers a daemon that sends an empty challenge.
    for (std::string peer : {"abc", ""}) {
      auto p = ipc::ipc_proof(key, side, own, bytes(peer));
      EXPECT_EQ(hex(p), standin_proof(hex(key), side, hex(own), hex(bytes(peer)))) << side << peer;
    }
  }
  // The trailing line feed is part of the key.
  EXPECT_NE(hex(ipc::ipc_proof(bytes("tok"), "server", own, bytes("abc"))),
            hex(ipc::ipc_proof(key, "server", own, bytes("abc"))));
}

TEST(Ipc, ConstantTimeEquality) {
  EXPECT_TRUE(ipc::ipc_ct_eq({}, {}));
  EXPECT_TRUE(ipc::ipc_ct_eq(bytes("abc"), bytes("abc")));
  EXPECT_FALSE(ipc::ipc_ct_eq(bytes("abc"), bytes("abd")));
  // Different lengths are unequal, even when one value is the start of the other.
  EXPECT_FALSE(ipc::ipc_ct_eq(bytes("abc"), bytes("ab")));
}

TEST(Ipc, VersionOrder) {
  // The flag says whether the version is older than 1.1.27. A shorter version counts as older when
  // its parts agree so far, as 1.1 does, and outer spaces or a leading plus are accepted. Text
  // that is not a plain version, such as 1.1.x, 1..1 or the empty string, is never reported as
  // older.
  struct Case {
    const char* a;
    bool older;
  } cases[] = {{"1.1.26", true},  {"1.1", true},   {"  1.1.26 ", true},    {"+1.1.26", true},
               {"1.1.27", false}, {"1.2", false},  {"1.1.x", false},       {"", false},
               {"1..1", false},   {"-1.1", false}, {"1.1.27-beta", false}, {"0.9.100", true}};
  for (auto& c : cases) EXPECT_EQ(ipc::ipc_version_cmp(c.a, "1.1.27"), c.older) << c.a;
}

TEST(Ipc, FirstHelloCarriesRoleFeaturesAndChallenge) {
  std::vector<std::uint8_t> ch(32, 7);
  auto env = ipc::ipc_hello_build(3, ch, {"activity", "update"});
  ASSERT_TRUE(env.body.hello());
  const auto& h = *env.body.hello();
  EXPECT_EQ(env.stream, 0u);
  EXPECT_EQ(h.protocol, 2u);
  EXPECT_EQ(h.role, 3);
  EXPECT_EQ(h.app_version, "1.1.27");
  EXPECT_EQ(h.features, (std::vector<std::string>{"activity", "update"}));
  EXPECT_EQ(h.challenge.to_vector(), ch);
  // A proof covers the peer's challenge, which is not known before the first reply, so this
  // message can only leave it empty.
  EXPECT_TRUE(h.proof.empty() && h.ipc_token.empty() && h.device_id.empty());
}

// Gives each test its own runtime. Spawned tasks run on it while the test thread polls the
// daemon's records or moves a manual clock, and run() blocks the test thread until a task is done.
struct Fixture : ::testing::Test {
  rt::Runtime runtime{2};
  template <class T>
  T run(rt::Task<T> t) {
    return rt::block_on(runtime.executor(), std::move(t));
  }
  tamba::Result<ipc::DaemonLink> connect(std::uint32_t role = 2, std::vector<std::string> f = {}) {
    // This uses the real clock, so a daemon that stays silent would cost real time. The timeout
    // test calls ipc_connect_daemon directly with a manual clock instead.
    return run(ipc::ipc_connect_daemon(role, std::move(f), rt::system_clock()));
  }
};

using IpcDaemon = Fixture;

TEST_F(IpcDaemon, HandshakeProvesBothSides) {
  DaemonHome d(R"({"token": "tok\n", "challenge": "616263", "device_name": "desk"})");
  d.start();
  tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
  auto link = connect(3, {"activity", "update"});
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->hello.device_id, "DAEMONDEVICEID00");
  EXPECT_EQ(link->hello.device_name, "desk");
  auto hello = d.with("event", "hello1").at(0);
  EXPECT_EQ(hello.at("role").as_int64(), 3);
  EXPECT_EQ(hello.at("protocol").as_int64(), 2);
  EXPECT_EQ(hello.at("app_version").as_string(), "1.1.27");
  EXPECT_EQ(hello.at("challenge_len").as_int64(), 32);
  EXPECT_EQ(hello.at("lang").as_string(), "en");
  EXPECT_EQ(boost::json::serialize(hello.at("features")), R"(["activity","update"])");
  // The client can finish before the daemon has recorded the last message, so the record is waited
  // for rather than read at once.
  ASSERT_TRUE(DaemonHome::wait_for([&] { return d.count("proof") == 1; }));
  auto proof = d.with("event", "proof").at(0);
  EXPECT_TRUE(proof.at("ok").as_bool());
  // Role and features went out with the first hello; the second one leaves them at zero and empty.
  EXPECT_EQ(proof.at("role").as_int64(), 0);
  EXPECT_EQ(proof.at("features").as_array().size(), 0u);
}

TEST_F(IpcDaemon, EmptyDaemonChallengeIsUsedAsIs) {
  // An empty challenge is no error: both sides compute their proofs over zero peer bytes, and the
  // link must still come up.
  DaemonHome d(R"({"challenge": ""})");
  d.start();
  auto link = connect();
  ASSERT_TRUE(link) << link.error().message();
}

TEST_F(IpcDaemon, EveryFailureText) {
  DaemonHome d;
  const std::string wrong =
      "the program answering at " + d.socket_path() + " is not this user's tambad";
  // "hello" changes the daemon's first reply and "hello2" its second. A refusal passes on the
  // daemon's own words, while a missing, short, long or wrong proof gives one and the same text.
  struct Case {
    const char* script;
    std::string text;
  } cases[] = {
      {R"({"hello": "error"})", "tambad refused: go away"},
      {R"({"hello": "close"})", "tambad closed the connection"},
      {R"({"hello": "other"})", "unexpected reply from tambad"},
      {R"({"hello": "no_proof"})", wrong},
      {R"({"hello": "short_proof"})", wrong},
      {R"({"hello": "long_proof"})", wrong},
      {R"({"hello": "wrong_proof"})", wrong},
      {R"({"hello2": "error"})", "tambad refused: go away"},
      {R"({"hello2": "close"})", "tambad closed the connection"},
      {R"({"hello2": "other"})", "unexpected reply from tambad"},
  };
  for (auto& c : cases) {
    d.script(c.script);
    // All rounds share one home and one record file. start() waits for one more "listening" record
    // than it found, so those of earlier rounds cannot satisfy it.
    pid_t pid = d.start();
    auto link = connect();
    ASSERT_FALSE(link) << c.script;
    EXPECT_EQ(link.error().message(), c.text) << c.script;
    ::kill(pid, SIGKILL);
  }
}

TEST_F(IpcDaemon, TokenTheDaemonDidNotWriteFailsItsProof) {
  DaemonHome d;
  d.start();
  // The daemon is already running with its own token, so the client now reads a different key and
  // the daemon's proof does not match. The temporary stream closes at the end of this statement,
  // so the text is on disk before connect() reads it.
  std::ofstream(d.home() / "ipc.token") << "someone else's";
  auto link = connect();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "the program answering at " + d.socket_path() + " is not this user's tambad");
}

TEST_F(IpcDaemon, MissingTokenFile) {
  DaemonHome d;
  d.start();
  // The token is removed only after the start, so the socket answers and just the file is missing.
  std::filesystem::remove(d.home() / "ipc.token");
  auto link = connect();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "tambad token not found (is tambad running?)");
  EXPECT_EQ(link.error().chain().size(), 2u);  // the system's error is the cause
}

TEST_F(IpcDaemon, SilentDaemonTimesOutOnTheClock) {
  struct Case {
    const char* script;
    const char* reached;  // what the daemon has read when our wait begins
  } cases[] = {{R"({"hello": "silent"})", "hello1"}, {R"({"hello2": "silent"})", "proof"}};
  for (auto& c : cases) {
    DaemonHome d(c.script);
    d.start();
    rt::ManualClock clock;
    auto h = rt::spawn(runtime.executor(), ipc::ipc_connect_daemon(2, {}, clock));
    // The clock may move only once the daemon has read the message and the client is asleep on its
    // deadline. Time advanced earlier would not count towards the wait, and the 5000 ms below
    // would fall short.
    ASSERT_TRUE(DaemonHome::wait_for([&] { return d.count(c.reached) == 1; }));
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(4999ms);
    // Gives a task woken too early the real time to finish, so that the next check would notice
    // it.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.is_finished());
    // 4999 ms + 1 ms reaches the limit of 5000 ms exactly.
    clock.advance(1ms);
    auto link = run(h.join());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "tambad did not answer");
  }
}

TEST_F(IpcDaemon, NoSocketAndNoProgramFailsAtOnce) {
  DaemonHome d;
  rt::ManualClock clock;
  // With no program to start there is no reason to retry. Nothing advances this clock, so any
  // pause here would leave run() blocked for good.
  auto link = run(ipc::ipc_ensure_daemon(std::nullopt, 2, {}, clock));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "No such file or directory");
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(IpcDaemon, RelativeProgramIsNotStarted) {
  DaemonHome d;
  tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
  rt::ManualClock clock;
  // A relative path is refused before any process is started, although the home's bin folder holds
  // a program of that name. The missing "start" record confirms it.
  auto link = run(ipc::ipc_ensure_daemon(std::filesystem::path("tambad"), 2, {}, clock));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "start tambad: The helper-program directory is not set");
  EXPECT_EQ(d.count("start"), 0u);
}

TEST_F(IpcDaemon, EnsureStartsADelayedDaemonInItsOwnSessionAndReapsIt) {
  DaemonHome d(R"({"start_delay_ms": 200})");
  rt::ManualClock clock;
  auto h = rt::spawn(runtime.executor(), ipc::ipc_ensure_daemon(d.program(), 2, {}, clock));
  // A few pauses pass before the daemon listens; the rest wait for it.
  std::atomic<int> pauses{0};
  // The test thread blocks in run() below, so a second thread has to move the clock.
  std::thread driver([&] {
    while (!h.is_finished()) {
      if (clock.sleepers() > 0) {
        // Each pause takes only about a millisecond of real time, so 40 tries would be used up
        // long before the daemon's 200 ms delay ends. After three pauses the clock is therefore
        // held until the daemon has recorded that it listens.
        if (pauses >= 3 && d.count("listening") == 0) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        ++pauses;
        clock.advance(100ms);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto link = run(h.join());
  // The driver refers to h, clock and pauses on this stack and ends once the task is finished, so
  // it is joined before the count is read.
  driver.join();
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_GE(pauses.load(), 3);
  EXPECT_LE(pauses.load(), 40);
  auto start = d.with("event", "start").at(0);
  const auto pid = static_cast<pid_t>(start.at("pid").as_int64());
  // A session id equal to the process id means that the daemon leads a session of its own, apart
  // from this test's.
  EXPECT_EQ(start.at("sid").as_int64(), pid);
  EXPECT_NE(start.at("sid").as_int64(), ::getsid(0));
  d.control(R"({"exit": true})");
  // Gone from the process table: reaped, not left as a zombie.
  EXPECT_TRUE(DaemonHome::wait_for(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(IpcDaemon, FortyFailedTriesGiveTheLastError) {
  DaemonHome d(R"({"hello": "error", "start_delay_ms": 0})");
  rt::ManualClock clock;
  // The program starts but nothing answers at the socket path we look at.
  std::filesystem::path fake = d.home() / "not-a-daemon";
  // This program exits at once and never creates a socket, so every try to connect finds nothing
  // at the path.
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto h = rt::spawn(runtime.executor(), ipc::ipc_ensure_daemon(fake, 2, {}, clock));
  int pauses = 0;
  while (!h.is_finished()) {
    if (clock.sleepers() > 0) {
      ++pauses;
      clock.advance(100ms);
    }
    // Leaves the task time to wake, fail its next try and begin another pause before the clock is
    // looked at again.
    std::this_thread::sleep_for(1ms);
  }
  auto link = run(h.join());
  ASSERT_FALSE(link);
  // 40 pauses of 100 ms make 4 s on the manual clock before the task gives up.
  EXPECT_EQ(pauses, 40);
  // The caller gets the error of the last connection try; the program itself did start, so there
  // is no "start" prefix.
  EXPECT_EQ(link.error().message(), "No such file or directory");
}

}  // namespace
