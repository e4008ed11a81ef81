// The administration task against the stand-in daemon, on a manual clock:
// what it sends and in which order, the events it makes of the answers,
// polls against refreshes, the replacement of an outdated daemon, and the
// timed requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "ipc/daemon_standin.hpp"
#include "ipc/noting_clock.hpp"
#include "tamba-core/host/admin/admin.hpp"
#include "tamba-i18n/lang.hpp"

namespace {

namespace admin = tamba::core::admin;
namespace rt = tamba::core::rt;
namespace v1 = tamba::proto::v1;
using tamba::testing::DaemonHome;
using tamba::testing::NotingClock;
using namespace std::chrono_literals;
using Case = v1::Envelope::Body::Case;

// A short name for each event, to compare sequences.
std::string name_of(const admin::AdminEvent& e) {
  if (std::holds_alternative<admin::Connected>(e)) return "connected";
  if (auto* d = std::get_if<admin::Disconnected>(&e)) return "disconnected: " + d->reason;
  if (auto* s = std::get_if<admin::SessionsSeen>(&e))
    return s->all_devices ? "sessions(all)" : "sessions";
  if (auto* u = std::get_if<admin::UpdateAsk>(&e))
    return "update " + std::to_string(u->call_id) + " " + u->from_name + " " + u->from_id;
  switch (std::get<admin::DaemonReport>(e).body.which()) {
    case Case::kStatusReply:
      return "status";
    case Case::kPeerList:
      return "peers";
    case Case::kSettings:
      return "settings";
    case Case::kAccountState:
      return "account";
    case Case::kActivity:
      return "activity";
    case Case::kError:
      return "error";
    default:
      return "other";
  }
}

struct AdminFixture : ::testing::Test {
  NotingClock clock;
  std::optional<rt::Sender<admin::AdminCommand>> commands;
  rt::Receiver<admin::AdminEvent> events;
  rt::JoinHandle<void> task;
  std::atomic<bool> sink_open{true};
  rt::Runtime runtime{2};  // last: its tasks go before what they use

  admin::AdminSink sink() {
    auto [tx, rx] = rt::unbounded_channel<admin::AdminEvent>();
    events = std::move(rx);
    return [tx = std::move(tx), this](admin::AdminEvent e) {
      return sink_open.load() && tx.send(std::move(e));
    };
  }
  void start() {
    sink_open = true;
    auto [ctx, crx] = rt::unbounded_channel<admin::AdminCommand>();
    commands = std::move(ctx);
    task = rt::spawn(runtime.executor(),
                     admin::admin_task_run(sink(), std::move(crx), admin::AdminContext{&clock}));
  }
  std::string next() {
    std::optional<admin::AdminEvent> e;
    DaemonHome::wait_for([&] { return (e = events.try_recv()).has_value(); });
    return e ? name_of(*e) : "nothing";
  }
  admin::AdminEvent next_event() {
    std::optional<admin::AdminEvent> e;
    DaemonHome::wait_for([&] { return (e = events.try_recv()).has_value(); });
    if (!e) throw std::runtime_error("no event");
    return std::move(*e);
  }
  std::vector<std::string> next(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next());
    return out;
  }
  // Nothing more arrives within a short real window.
  bool quiet() {
    std::this_thread::sleep_for(50ms);
    return !events.ready();
  }
  void post(admin::AdminCommand c) { commands->send(std::move(c)); }
  // The bodies the daemon received, once there are at least `n`.
  std::vector<std::string> bodies_after(const DaemonHome& d, std::size_t n) {
    DaemonHome::wait_for([&] { return d.bodies().size() >= n; });
    return d.bodies();
  }
  // Advances the clock whenever the task waits, except while a daemon it
  // started is not listening yet.
  std::thread drive(const DaemonHome& d, std::atomic<bool>& stop) {
    return std::thread([&] {
      while (!stop) {
        const bool starting = d.count("start") > d.count("listening");
        if (!starting && clock.sleepers() > 0) clock.advance(100ms);
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  void TearDown() override {
    commands.reset();
    sink_open = false;
    task.abort();
    // Parked tasks are not resumed once the runtime goes: wait for the end.
    if (!task.is_finished()) {
      try {
        rt::block_on(runtime.executor(), task.join());
      } catch (const std::exception&) {  // aborted
      }
    }
    task = {};  // its state holds a strand of the runtime
  }
};

// The answers to the first requests; the account, being idle, asks for
// status, sessions and peers once more.
const std::vector<std::string> kFirstAnswers{"status",  "sessions", "peers",    "settings",
                                             "account", "status",   "sessions", "peers"};
const std::vector<std::string> kFirstAsks{"get_status",    "list_sessions",   "list_peers",
                                          "get_settings",  "account_refresh", "get_status",
                                          "list_sessions", "list_peers"};

TEST_F(AdminFixture, HelloAndTheFirstRequestsInOrder) {
  DaemonHome d(R"({"settings": {"b": "1"}})");
  d.start();
  start();
  EXPECT_EQ(next(), "connected");
  EXPECT_EQ(next(8), kFirstAnswers);
  auto hello = d.with("event", "hello1").at(0);
  EXPECT_EQ(hello.at("role").as_int64(), 3);
  EXPECT_EQ(boost::json::serialize(hello.at("features")), R"(["activity","update"])");
  EXPECT_EQ(d.bodies(), kFirstAsks);
  auto list = d.with("body", "list_sessions").at(0).at("msg").as_object();
  EXPECT_TRUE(list.empty());  // all_devices false, nothing else set
  EXPECT_TRUE(quiet());
}

TEST_F(AdminFixture, PollsAreSilentUntilSomethingChangesAndARefreshAlwaysAnswers) {
  DaemonHome d(R"({"sessions": [{"id": "s1"}]})");
  d.start();
  start();
  next(9);
  clock.advance(4s);  // a poll: asked, answered, unchanged
  auto asked = bodies_after(d, 10);
  EXPECT_EQ(std::vector<std::string>(asked.begin() + 8, asked.end()),
            (std::vector<std::string>{"get_status", "list_sessions"}));
  EXPECT_TRUE(quiet());

  d.control(R"({"sessions": [{"id": "s1"}, {"id": "s2"}]})");
  clock.advance(4s);
  EXPECT_EQ(next(), "sessions");  // the list changed; the status did not
  EXPECT_TRUE(quiet());

  post(admin::AdminRefresh{false});
  EXPECT_EQ(next(3), (std::vector<std::string>{"status", "sessions", "peers"}));
  EXPECT_TRUE(quiet());
}

TEST_F(AdminFixture, AnAllDevicesRefreshThenAPollPairTheirFlags) {
  DaemonHome d;
  d.start();
  start();
  next(9);
  post(admin::AdminRefresh{true});
  EXPECT_EQ(next(3), (std::vector<std::string>{"status", "sessions(all)", "peers"}));
  // The list for all devices did not become the remembered own list: the
  // next poll's list (the same content) is shown again.
  clock.advance(4s);
  EXPECT_EQ(next(), "sessions");
  EXPECT_TRUE(quiet());
}

TEST_F(AdminFixture, ActivityAndPausingAskForEverythingAgain) {
  DaemonHome d;
  d.start();
  start();
  next(9);
  d.control(R"({"push": {"activity": {"kind": 4, "sessionId": "s1"}}})");
  EXPECT_EQ(next(4), (std::vector<std::string>{"activity", "status", "sessions", "peers"}));
  d.control(R"({"push": {"setPaused": {"paused": true}}})");
  EXPECT_EQ(next(3), (std::vector<std::string>{"status", "sessions", "peers"}));
  d.control(R"({"push": {"accountState": {"busy": true}}})");
  EXPECT_EQ(next(), "account");
  EXPECT_TRUE(quiet());
}

TEST_F(AdminFixture, UpdateCallsBecomeAsksOnlyWhenTheirPayloadDecodes) {
  DaemonHome d;
  d.start();
  start();
  next(9);
  // UpdateApp {from_name "Pho", from_id "P1"}; then a payload cut short.
  d.control(
      R"({"push": {"call": {"id": 12, "service": "app.update", "payload": "CgNQaG8SAlAx"}}})");
  EXPECT_EQ(next(), "update 12 Pho P1");
  d.control(R"({"push": {"call": {"id": 13, "service": "app.update", "payload": "CgNQ"}}})");
  d.control(R"({"push": {"call": {"id": 14, "service": "fs.list"}}})");
  EXPECT_TRUE(quiet());
  EXPECT_EQ(d.with("body", "reply").size(), 0u);
}

TEST_F(AdminFixture, OutdatedDaemonIsReplacedOnceAndTheNextOneStays) {
  DaemonHome d(R"({"version": "1.1.26"})");
  d.start();
  start();
  std::atomic<bool> stop{false};
  auto driver = drive(d, stop);
  EXPECT_EQ(next(), "connected");
  EXPECT_EQ(next(), "disconnected: tambad 1.1.26 replaced by 1.1.27");
  EXPECT_EQ(d.count("sigterm"), 1u);
  // The next pass starts the program from the helper directory; that one
  // is outdated too, but the version is checked once per task.
  EXPECT_EQ(next(), "connected");
  EXPECT_EQ(next(), "status");
  stop = true;
  driver.join();
  EXPECT_EQ(d.count("start"), 2u);
  EXPECT_EQ(d.count("sigterm"), 1u);
}

TEST_F(AdminFixture, APidThatIsNotTheSocketPeerIsNeverSignalled) {
  // Our own pid, and pid 1: neither is the process at the socket.
  for (std::string pid : {std::to_string(::getpid()), std::string("1")}) {
    DaemonHome d(R"({"version": "1.1.26", "report_pid": )" + pid + "}");
    d.start();
    start();
    EXPECT_EQ(next(), "connected");
    EXPECT_EQ(next(), "status");
    EXPECT_EQ(next(7), std::vector<std::string>(kFirstAnswers.begin() + 1, kFirstAnswers.end()));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(d.count("sigterm"), 0u);
    TearDown();
  }
}

TEST_F(AdminFixture, RetriesAfter300msDoublingToFiveSecondsWithAClearStartError) {
  DaemonHome d;
  tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
  setenv("QUORLET_BIN_DIR", "", 1);  // no helper directory: nothing is run from "."
  start();
  const std::vector<long> expected{300, 600, 1200, 2400, 4800, 5000, 5000};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(next(), "disconnected: start tambad: The helper-program directory is not set");
    ASSERT_TRUE(DaemonHome::wait_for([&] { return clock.waits().size() > i; }));
    ASSERT_EQ(clock.waits()[i], expected[i]);
    post(admin::AdminRefresh{});  // dropped while disconnected
    clock.advance(std::chrono::milliseconds(expected[i]));
  }
  EXPECT_EQ(d.count("start"), 0u);
}

TEST_F(AdminFixture, LostConnectionReportsTheReasonAndComesBackAfter300ms) {
  DaemonHome d;
  d.start();
  start();
  next(9);
  d.control(R"({"close": true})");
  EXPECT_EQ(next(), "disconnected: tambad stopped");
  ASSERT_TRUE(DaemonHome::wait_for([&] { return clock.waits().back() == 300; }));
  clock.advance(300ms);
  EXPECT_EQ(next(), "connected");
}

TEST_F(AdminFixture, EndsWhenTheStreamIsGone) {
  DaemonHome d;
  d.start();
  start();
  next(9);
  sink_open = false;
  d.control(R"({"push": {"activity": {"kind": 1}}})");
  rt::block_on(runtime.executor(), task.join());
}

// The process-wide slot: requests by id through admin_start.
struct TimedFixture : AdminFixture {
  bool start_global() { return admin::admin_start(sink(), runtime.executor(), {&clock}); }
  // The process-wide task cannot be joined: with nobody taking its events it
  // ends at its next report, which the clock brings while it waits to retry.
  // Between two waits it may be connecting, so it counts as ended only once
  // no wait has come for 100 ms.
  void TearDown() override {
    sink_open = false;
    for (int i = 0, quiet = 0; i < 400 && quiet < 10; ++i) {
      if (clock.sleepers() > 0) {
        clock.advance(5s);
        quiet = 0;
      } else {
        ++quiet;
      }
      std::this_thread::sleep_for(10ms);
    }
    AdminFixture::TearDown();
  }
  auto request(std::int64_t after) {
    v1::FeedbackRequest::Action a;
    a.set_feedback_fetch({}).after_id = after;
    return rt::spawn(runtime.executor(), admin::admin_request_timed(std::move(a), clock));
  }
};

TEST_F(TimedFixture, BeforeAStartRequestsFailAndAfterItASecondStartDoesNothing) {
  auto early = rt::block_on(runtime.executor(), request(1).join());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "admin not started");
  DaemonHome d;
  d.start();
  EXPECT_TRUE(start_global());
  EXPECT_EQ(next(), "connected");
  EXPECT_FALSE(admin::admin_start([](admin::AdminEvent) { return true; }, runtime.executor()));
}

TEST_F(TimedFixture, AnswersOutOfOrderReachTheirCallers) {
  DaemonHome d(R"({"feedback_hold": 2, "feedback": {"error": "e"}})");
  d.start();
  ASSERT_TRUE(start_global());
  next(9);
  auto first = request(100);
  ASSERT_TRUE(DaemonHome::wait_for([&] { return d.with("body", "feedback_request").size() == 1; }));
  auto second = request(200);
  auto a = rt::block_on(runtime.executor(), first.join());
  auto b = rt::block_on(runtime.executor(), second.join());
  ASSERT_TRUE(a && b);
  const auto sent = d.with("body", "feedback_request");
  ASSERT_EQ(sent.size(), 2u);
  // The ids were n and n+1; each caller got the reply to its own request.
  const auto n = std::stoull(std::string(sent[0].at("msg").at("reqId").as_string()));
  EXPECT_EQ(std::stoull(std::string(sent[1].at("msg").at("reqId").as_string())), n + 1);
  EXPECT_EQ(sent[0].at("msg").at("feedbackFetch").at("afterId").as_string(), "100");
  EXPECT_EQ(a->req_id, n);
  EXPECT_EQ(b->req_id, n + 1);
  EXPECT_EQ(a->error, "e");
}

TEST_F(TimedFixture, SilenceTimesOutAfter65sAndALostDaemonFailsAtOnce) {
  DaemonHome d(R"({"feedback_silent": true})");
  d.start();
  ASSERT_TRUE(start_global());
  next(9);
  auto waiting = request(1);
  ASSERT_TRUE(DaemonHome::wait_for([&] { return d.with("body", "feedback_request").size() == 1; }));
  clock.advance(64s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1s);
  auto late = rt::block_on(runtime.executor(), waiting.join());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "feedback request timed out");

  auto pending = request(2);
  ASSERT_TRUE(DaemonHome::wait_for([&] { return d.with("body", "feedback_request").size() == 2; }));
  d.control(R"({"close": true})");
  EXPECT_EQ(next(), "disconnected: tambad stopped");
  ASSERT_TRUE(DaemonHome::wait_for([&] { return clock.waits().back() == 300; }));
  clock.advance(300ms);  // the connection's pending requests go with it
  auto lost = rt::block_on(runtime.executor(), pending.join());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "tambad disconnected");
}

}  // namespace
