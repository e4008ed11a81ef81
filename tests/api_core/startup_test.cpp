// The start-up operations over the process-wide core state, in process:
// the stored configuration, "core_init first", the stream swap with the
// state sent again, the forwarder and its repeat filter, the language.
// The client is a stand-in starter that hands the test both channels.
// Each case starts from an unstarted state, whatever ran before it in the
// same process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tamba-ffi/core/startup.hpp"
#include "tamba-ffi/core/state.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::ffi {
namespace {

namespace fs = std::filesystem;
namespace client = core::client;
using namespace std::chrono_literals;

// The user interface's ports: every message kept; a closed port refuses.
struct Ports {
  // Guards got and closed, since posts may come from another thread while the test thread reads
  // through message and count.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::int64_t, std::vector<Bytes>> got;
  std::set<std::int64_t> closed;
};
Ports& ports() {
  // Allocated once and never freed, so a post from another thread during process exit still finds
  // a live object.
  static auto* p = new Ports;
  return *p;
}
// Stands in for the bridge's post function. Returning false for a closed port is how the sending
// side learns that nobody listens any more, and such a message is not kept.
bool post_fn(std::int64_t port, BridgeMessage* m) {
  auto& p = ports();
  std::lock_guard lk(p.mu);
  if (p.closed.contains(port)) return false;
  // Copies the bytes, so the kept message does not depend on the sender's buffer after this call
  // returns.
  p.got[port].emplace_back(m->bytes, m->bytes + m->length);
  p.cv.notify_all();
  return true;
}
// The `n`-th message of a port, waiting up to two seconds.
std::optional<Bytes> message(std::int64_t port, std::size_t n) {
  auto& p = ports();
  std::unique_lock lk(p.mu);
  // n counts from zero, so the size must exceed it: n = 1 waits for two messages. Checking the
  // size in the predicate also covers a message that was posted before the wait began.
  if (!p.cv.wait_for(lk, 2s, [&] { return p.got[port].size() > n; })) return std::nullopt;
  return p.got[port][n];
}
std::size_t count(std::int64_t port) {
  std::lock_guard lk(ports().mu);
  return ports().got[port].size();
}
// Byte 0 is the reply's action and bytes 1 to 4 hold the tag, lowest byte first: {0, 10, 0, 0, 0}
// gives 10. Anything shorter, such as the one-byte close message {2}, gives -1.
std::int32_t tag_of(const Bytes& b) {
  return b.size() >= 5 ? static_cast<std::int32_t>(b[1] | b[2] << 8 | b[3] << 16 | b[4] << 24) : -1;
}

// The test's ends of the two channels, plus what the starter was given. The optionals stay empty
// until core_events has run the starter, so a case must not dereference them before that.
struct FakeClient {
  std::optional<core::rt::Sender<client::ClientEvent>> events;
  std::optional<core::rt::Receiver<client::ClientMsg>> commands;
  std::optional<CoreConfig> config;
  int starts = 0;
};

// Gives each case an unstarted core state, its own directory and a starter that records instead of
// running a client. The bodies under test reach all of it through the process-wide CoreState.
class Startup : public testing::Test {
 protected:
  void SetUp() override {
    bridge::store_post(post_fn);
    {
      auto& st = CoreState::get();
      std::lock_guard lk(st.mutex());
      // Both must go: a leftover configuration would let core_events succeed without core_init,
      // and a leftover client would keep it from running this case's starter.
      st.config().reset();
      st.client().reset();
      // Ends an earlier case's stream; no case uses port 0.
      st.sink_slot()->install(bridge::StreamSink(0));
    }
    {
      // Cleared after the slot was replaced, because ending an earlier stream can post a close
      // message to its port, and that must not count for this case.
      std::lock_guard lk(ports().mu);
      ports().got.clear();
      ports().closed.clear();
    }
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/api-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The starter captures the fixture and is valid only while this case runs; the next SetUp
    // registers its own before anything can start a client.
    CoreState::get().set_starter(
        [this](CoreConfig config,
               core::rt::Sender<client::ClientEvent> events) -> Result<ClientHandle> {
          auto [tx, rx] = core::rt::unbounded_channel<client::ClientMsg>();
          fake.events = std::move(events);
          fake.commands = std::move(rx);
          fake.config.emplace(std::move(config));
          ++fake.starts;
          // With null in the other two places only the command channel of this handle is usable,
          // so cases here must keep to operations that send commands.
          return ClientHandle(std::move(tx), nullptr, nullptr);
        });
  }
  // Environment variables belong to the whole process, so what one case sets would otherwise reach
  // the next.
  void TearDown() override {
    unsetenv("QUORLET_HOME");
    unsetenv("QUORLET_TEST_DEVICE");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // With no identity given, core_init makes one and returns it. The "app" directory is not created
  // here, so a case can tell whether core_init made it.
  CoreInitArgs args(std::vector<std::uint8_t> identity = {}) {
    CoreInitArgs a;
    a.dir = (dir / "app").string();
    a.device_name = "phone";
    a.identity = std::move(identity);
    a.app_version = "2.0";
    return a;
  }
  // The next command the client was sent, by its tag; -1 for none.
  int next_command() {
    // Polls for about a second (200 times 5 ms), as the command may not be on the channel yet. The
    // result is the variant index, to be compared with client::tag_of.
    for (int i = 0; i < 200; ++i) {
      if (auto m = fake.commands->try_recv()) return static_cast<int>(m->index());
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  fs::path dir;
  FakeClient fake;
};

TEST_F(Startup, EventsBeforeAnyInitFail) {
  auto r = core_events(bridge::StreamSink(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "core_init first");
  // The refusal comes before the starter is tried.
  EXPECT_EQ(fake.starts, 0);
}

TEST_F(Startup, ABadIdentityStoresNothing) {
  // An identity handed out by core_init has 64 bytes; 31 and 65 are lengths it refuses.
  for (std::size_t n : {31u, 65u}) {
    auto r = core_init(args(std::vector<std::uint8_t>(n, 1)));
    EXPECT_FALSE(r.ok());
  }
  // The identity is checked before anything is written, and the failed call leaves no
  // configuration for core_events to find.
  EXPECT_FALSE(fs::exists(dir / "app"));
  EXPECT_EQ(core_events(bridge::StreamSink(1)).error().message(), "core_init first");
}

TEST_F(Startup, ADirectoryThatCannotBeMadeFails) {
  auto a = args();
  // A regular file in the middle of the path makes directory creation fail for every user, which a
  // permission bit would not do for root.
  std::ofstream(dir / "file") << "x";
  a.dir = (dir / "file" / "below").string();
  auto r = core_init(a);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("cannot create"), std::string::npos);
}

TEST_F(Startup, TheSecondInitWinsAndItsIdentityComesBack) {
  auto first = core_init(args());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().identity.size(), 64u);
  EXPECT_EQ(first.value().device_id.size(), 16u);
  EXPECT_EQ(first.value().fingerprint.size(), 14u);  // "xxxx xxxx xxxx"

  auto again = args(first.value().identity);
  again.device_name = "second";
  // A key of 33 bytes does not make core_init fail; the client is configured without a
  // conversation key and without its directory, as checked below.
  again.convo_key.assign(33, 7);
  again.kind_flag = true;
  auto second = core_init(again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().device_id, first.value().device_id);
  EXPECT_EQ(second.value().identity, first.value().identity);

  // The stored configuration becomes visible to the test only once core_events hands it to the
  // starter.
  ASSERT_TRUE(core_events(bridge::StreamSink(1)).ok());
  ASSERT_TRUE(fake.config.has_value());
  EXPECT_EQ(fake.config->device_name, "second");
  EXPECT_EQ(fake.config->store_path, dir / "app" / "quorlet.db");
  EXPECT_EQ(fake.config->device_kind, 3u);
  EXPECT_FALSE(fake.config->convo_key.has_value());
  EXPECT_FALSE(fake.config->convo_dir.has_value());
  EXPECT_EQ(fake.config->app_version, "2.0");
}

// Beside the daemon: without its database the device id is empty, and the
// client is still configured to work through the daemon.
TEST_F(Startup, ViaTheDaemonWithoutItsDatabase) {
  // Nothing exists at this path, so no daemon database can be found there.
  setenv("QUORLET_HOME", (dir / "home").c_str(), 1);
  auto r = core_init_via_tambad((dir / "app").string(), (dir / "bin").string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().device_id, "");
  EXPECT_EQ(r.value().fingerprint, "");
  EXPECT_TRUE(r.value().identity.empty());
  ASSERT_TRUE(core_events(bridge::StreamSink(60)).ok());
  EXPECT_EQ(fake.config->store_path, dir / "app" / "workbench.db");
  EXPECT_EQ(fake.config->device_kind, 1u);
  EXPECT_EQ(fake.config->daemon_program, dir / "bin" / "tambad");
  EXPECT_FALSE(fake.config->test);
}

TEST_F(Startup, TestDeviceFromTheEnvironment) {
  struct Row {
    const char* value;  // null: unset
    bool test;
  };
  // The value is compared as text, not as a number: only unset, empty and exactly "0" mean off, so
  // "00" and " 0" both turn the test device on.
  for (const Row& r : {Row{nullptr, false}, Row{"", false}, Row{"0", false}, Row{"00", true},
                       Row{"1", true}, Row{" 0", true}}) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value)
      setenv("QUORLET_TEST_DEVICE", r.value, 1);
    else
      unsetenv("QUORLET_TEST_DEVICE");
    EXPECT_EQ(test_device_from_env(), r.test);
  }
  setenv("QUORLET_TEST_DEVICE", "00", 1);
  ASSERT_TRUE(core_init(args()).ok());
  ASSERT_TRUE(core_events(bridge::StreamSink(1)).ok());
  EXPECT_TRUE(fake.config->test);
  unsetenv("QUORLET_TEST_DEVICE");
}

TEST_F(Startup, ASecondStreamEndsTheFirstAndTheStateIsSentAgain) {
  ASSERT_TRUE(core_init(args()).ok());
  ASSERT_TRUE(core_events(bridge::StreamSink(10)).ok());
  ASSERT_EQ(fake.starts, 1);
  ASSERT_TRUE(core_client_handle().has_value());

  fake.events->send(client::event::ErrorText{"relay refused"});
  auto first = message(10, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at(0), 0);
  EXPECT_EQ(tag_of(*first), 10);

  ASSERT_TRUE(core_events(bridge::StreamSink(11)).ok());
  // The running client is kept; only the stream it feeds is swapped, and the client is then asked
  // to send its state again.
  EXPECT_EQ(fake.starts, 1);
  EXPECT_EQ(message(10, 1), Bytes{2});  // the first stream is closed
  EXPECT_EQ(next_command(), static_cast<int>(client::tag_of<client::msg::ResendState>));

  // The state the client publishes again reaches the new stream; the same
  // state once more is not posted twice.
  const client::ServerStatus status{"", "", true};
  fake.events->send(client::event::ServerStatusEv{status});
  fake.events->send(client::event::ServerStatusEv{status});
  // Marks the end. Events arrive in order, so if the message after the first status is this error,
  // the second status was dropped, and no waiting for silence is needed.
  fake.events->send(client::event::ErrorText{"end"});
  auto resent = message(11, 0);
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(tag_of(*resent), 12);
  auto after = message(11, 1);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(tag_of(*after), 10);
  // The first port holds the error and the close message, and nothing sent after the swap.
  EXPECT_EQ(count(10), 2u);

  // A later init changes nothing once the client runs.
  ASSERT_TRUE(core_init(args()).ok());
  // The start consumed the configuration, and the later init must not have stored a new one. The
  // state's mutex has to be held to look at it.
  std::lock_guard lk(CoreState::get().mutex());
  EXPECT_FALSE(CoreState::get().config().has_value());
}

TEST_F(Startup, AClosedStreamEmptiesTheSlot) {
  ASSERT_TRUE(core_init(args()).ok());
  ASSERT_TRUE(core_events(bridge::StreamSink(20)).ok());
  {
    std::lock_guard lk(ports().mu);
    ports().closed.insert(20);
  }
  // The slot is emptied only when a post is refused, so one event must be sent after the port
  // closes.
  fake.events->send(client::event::ErrorText{"dropped"});
  for (int i = 0; i < 200 && CoreState::get().sink_slot()->has_sink(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(CoreState::get().sink_slot()->has_sink());
}

TEST_F(Startup, AFailingStartConsumesTheConfiguration) {
  CoreState::get().set_starter(
      [](CoreConfig, core::rt::Sender<client::ClientEvent>) -> Result<ClientHandle> {
        return Error("store locked");
      });
  ASSERT_TRUE(core_init(args()).ok());
  // The configuration is taken before the starter runs, so a failed start uses it up and the next
  // core_events needs a new core_init.
  EXPECT_EQ(core_events(bridge::StreamSink(30)).error().message(), "store locked");
  EXPECT_EQ(core_events(bridge::StreamSink(31)).error().message(), "core_init first");
  EXPECT_TRUE(CoreState::get().sink_slot()->has_sink());
}

TEST_F(Startup, LanguageForTheWholeProcessAndTheClient) {
  struct Row {
    const char* value;
    const char* lang;
  };
  // Blanks, letter case and the part after the language do not matter, so " ZH_cn " and "zh-Hant"
  // both give "zh". A language without a translation, such as "fr_FR", falls back to "en".
  for (const Row& r :
       {Row{" ZH_cn ", "zh"}, Row{"fr_FR", "en"}, Row{"zh-Hant", "zh"}, Row{"EN", "en"}}) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(set_language(r.value), r.lang);
    EXPECT_EQ(i18n::lang_code(i18n::i18n_current_lang()), r.lang);
  }
  // LC_ALL and LC_MESSAGES take precedence over LANG, so they are removed for "auto" to read the
  // value set here.
  setenv("LANG", "zh_CN.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(set_language("auto"), "zh");

  ASSERT_TRUE(core_init(args()).ok());
  ASSERT_TRUE(core_events(bridge::StreamSink(40)).ok());
  // Once a client runs, the language is also sent to it as a command, besides being set for the
  // process.
  EXPECT_EQ(set_language("en"), "en");
  EXPECT_EQ(next_command(), static_cast<int>(client::tag_of<client::msg::SetLanguage>));
}

TEST_F(Startup, WithoutAClientBodiesGetTheEmptyValue) {
  EXPECT_FALSE(core_client_handle().has_value());
  bool ran = false;
  // Without a client the body is not called and the caller gets the empty value of its return
  // type, here 0 instead of 5.
  EXPECT_EQ(with_client([&](const ClientHandle&) {
              ran = true;
              return std::uint64_t{5};
            }),
            0u);
  EXPECT_FALSE(ran);
  core_send(client::msg::Recheck{});  // dropped
  EXPECT_EQ(err_core_not_started(), (ApiError{"not_ready", "core not started"}));
}

}  // namespace
}  // namespace tamba::ffi
