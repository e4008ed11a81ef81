// The administration stream, the administration and feedback operations
// through the daemon, and the local integration operations, all called
// through the built library as the user interface calls them, against the
// stand-in daemon, in the language the library starts with (Chinese). The
// administration task is one per process: the stream story is one test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ui_harness/daemon_library.hpp"

namespace tamba::ui {
namespace {

using testing::DaemonHome;

enum Op : std::int32_t {
  admin_refresh = 30,
  admin_set_paused = 32,
  admin_start = 35,
  admin_update_answer = 37,
  autostart_enabled = 55,
  feedback_fetch = 71,
  feedback_mark_read = 72,
  harness_hooks_install = 95,
  open_in_terminal = 116,
  run_hidden = 135,
  set_autostart = 142,
};
enum Event : std::int32_t { connected = 0, disconnected = 1, status = 2, sessions = 3, peers = 4 };

// Every feedback request gets an error and data together.
const std::string kScript =
    R"({"version": "1.1.26", "feedback": {"error": "slow", "errorCode": "rate_limited",
        "unreadUser": "3"}})";

DaemonHome& home() { return daemon_home(kScript); }
const Library& lib() { return daemon_library(kScript); }

void sync(std::int32_t op, const Args& args) {
  EXPECT_EQ(lib().call_sync(op, args.data()), Bytes{0});
}

// The tag of the next stream item; Disconnected also gives its text.
std::int32_t next_event(std::int64_t port, std::string* text = nullptr) {
  auto bytes = wait_one(port, 20'000ms);
  if (bytes.empty()) return -1;
  Reply r(std::move(bytes));
  EXPECT_EQ(r.action(), 0);
  const std::int32_t tag = r.i32();
  if (text && tag == disconnected) *text = r.str();
  return tag;
}

// Bodies the daemon received after its `n`-th first Hello.
std::vector<boost::json::object> after_hello(std::size_t n) {
  std::vector<boost::json::object> out;
  std::size_t hellos = 0;
  for (auto& o : home().received()) {
    if (auto* e = o.if_contains("event"); e && *e == "hello1") ++hellos;
    if (hellos == n && o.contains("body")) out.push_back(o);
  }
  return out;
}

std::vector<std::string> names(const std::vector<boost::json::object>& bodies) {
  std::vector<std::string> out;
  for (auto& b : bodies) out.emplace_back(b.at("body").as_string());
  return out;
}

// Before admin_start a feedback request through the daemon is
// "disconnected" at once.
// Directly, no client engine runs yet: the same pair. A failed mark-read is
// the action byte, the error text and the code.
TEST(AdminUi, FeedbackBeforeTheStartIsDisconnectedByEitherRoute) {
  for (bool via_daemon : {true, false}) {
    Reply r(wait_one(lib().call(feedback_mark_read, Args().flag(via_daemon).data()), 5000ms));
    EXPECT_EQ(r.action(), 0);
    EXPECT_EQ(r.str(), "后台服务未连接，请稍后重试");
    EXPECT_EQ(r.str(), "disconnected");
    EXPECT_TRUE(r.done());
  }
}

TEST(AdminUi, TheStreamReplacesAnOutdatedDaemonThenAdministersTheNextOne) {
  const pid_t first = home().start();
  const std::int64_t sink = open_port();
  EXPECT_EQ(wait_one(lib().call(admin_start, Args().str(std::to_string(sink)).opt({}).data())),
            Bytes{0});

  // The first daemon reports 1.1.26 and its real pid: it is stopped, and
  // the next pass starts the program from the helper directory.
  std::string reason;
  EXPECT_EQ(next_event(sink), connected);
  EXPECT_EQ(next_event(sink, &reason), disconnected);
  EXPECT_EQ(reason, "tambad 1.1.26 replaced by 1.1.27");
  EXPECT_EQ(home().count("sigterm"), 1u);
  EXPECT_EQ(next_event(sink), connected);
  EXPECT_NE(home().daemon_pids().back(), first);

  // On the new connection: the admin Hello, then the first asks in order,
  // each answered; the idle account asks for a refresh.
  auto hello = home().with("event", "hello1").back();
  EXPECT_EQ(hello.at("role").as_int64(), 3);
  EXPECT_EQ(boost::json::serialize(hello.at("features")), R"(["activity","update"])");
  std::vector<std::int32_t> tags;
  for (int i = 0; i < 8; ++i) tags.push_back(next_event(sink));
  EXPECT_EQ(tags,
            (std::vector<std::int32_t>{status, sessions, peers, 9, 14, status, sessions, peers}));
  EXPECT_EQ(
      names(after_hello(2)),
      (std::vector<std::string>{"get_status", "list_sessions", "list_peers", "get_settings",
                                "account_refresh", "get_status", "list_sessions", "list_peers"}));

  // An explicit refresh is answered even though nothing changed.
  sync(admin_refresh, Args().flag(false));
  tags.clear();
  for (int i = 0; i < 3; ++i) tags.push_back(next_event(sink));
  EXPECT_EQ(tags, (std::vector<std::int32_t>{status, sessions, peers}));

  // Update answers: only a readable id is posted.
  for (const char* bad : {"12a", "-1", ""})
    sync(admin_update_answer, Args().str(bad).str("a").str("b").str("").str(""));
  sync(admin_update_answer, Args().str("+12").str("a").str("b").str("").str(""));
  sync(admin_update_answer, Args().str("13").str("a").str("b").str("busy").str("Busy"));
  sync(admin_set_paused, Args().flag(true).i64(-1));
  ASSERT_TRUE(DaemonHome::wait_for([] { return home().with("body", "set_paused").size() == 1; }));
  const auto replies = home().with("body", "reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(boost::json::serialize(replies[0].at("msg")),
            R"({"id":"12","payload":"CgFhEgFi"})");  // 0A 01 61 12 01 62
  EXPECT_EQ(boost::json::serialize(replies[1].at("msg")),
            R"({"id":"13","error":"Busy","errorCode":"busy"})");
  EXPECT_EQ(boost::json::serialize(home().with("body", "set_paused")[0].at("msg")),
            R"({"paused":true,"untilMs":"18446744073709551615"})");

  // Feedback through the daemon: the request as given (limit not clamped),
  // and the reply's error and data both passed on.
  Reply r(wait_one(lib().call(feedback_fetch, Args().flag(true).i64(5).i64(0).i64(500).data()),
                   10'000ms));
  EXPECT_EQ(r.action(), 0);
  EXPECT_EQ(r.u8(), 0);   // no thread
  EXPECT_EQ(r.i32(), 0);  // no messages
  EXPECT_EQ(r.i64(), 3);  // unread_user
  EXPECT_EQ(r.str(), "slow");
  EXPECT_EQ(r.str(), "rate_limited");
  EXPECT_TRUE(r.done());
  const auto sent = home().with("body", "feedback_request");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(boost::json::serialize(sent[0].at("msg").at("feedbackFetch")),
            R"({"afterId":"5","limit":"500"})");
}

// ---- local integration ----

std::string error_text(Bytes bytes) {
  Reply r(std::move(bytes));
  if (r.action() != 1) return "<no error>";
  return r.str();
}

TEST(LocalUi, SessionIdsAreCheckedBeforeTheProgramIsLookedFor) {
  home();
  const std::string long_name(65, 'a');
  for (const std::string& bad :
       std::vector<std::string>{":abc", "abc:", "a:b:c", long_name, "a b", ""}) {
    EXPECT_EQ(error_text(wait_one(lib().call(open_in_terminal, Args().str(bad).str("").data()))),
              "会话编号不对：" + bad)
        << bad;
  }
  // Longer texts are cut to 80 characters in the message.
  const std::string spaced = std::string(100, 'x') + " ";
  EXPECT_EQ(error_text(wait_one(lib().call(open_in_terminal, Args().str(spaced).str("").data()))),
            "会话编号不对：" + std::string(80, 'x'));
  // Control characters are dropped and do not count towards the 80.
  const std::string controlled =
      "\x1b[2J\t" + std::string(50, 'y') + "\r\n\x7f\xc2\x9b" + std::string(50, 'z');
  EXPECT_EQ(
      error_text(wait_one(lib().call(open_in_terminal, Args().str(controlled).str("").data()))),
      "会话编号不对：[2J" + std::string(50, 'y') + std::string(27, 'z'));
  // A valid id without the xx program: the program is named.
  EXPECT_EQ(
      error_text(wait_one(lib().call(open_in_terminal, Args().str("abc:def").str("").data()))),
      "找不到 " + (home().program().parent_path() / "xx").string());
  // Without a helper directory the bare name is never looked for here.
  const std::string bin = std::getenv("QUORLET_BIN_DIR");
  setenv("QUORLET_BIN_DIR", "", 1);
  EXPECT_EQ(error_text(wait_one(lib().call(open_in_terminal, Args().str("abc").str("").data()))),
            "找不到 xx");
  setenv("QUORLET_BIN_DIR", bin.c_str(), 1);
}

TEST(LocalUi, HooksForCodexCannotBeInstalled) {
  EXPECT_EQ(error_text(wait_one(lib().call(harness_hooks_install, Args().str("codex").data()))),
            "no hooks for codex");
  EXPECT_EQ(error_text(wait_one(lib().call(harness_hooks_install, Args().str("vim").data()))),
            "no hooks for vim");
}

TEST(LocalUi, RunHiddenGivesOutputsAndTheExitCode) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t code;
    std::string out, err;
  } cases[] = {
      {{"-c", "exit 1"}, 1, "", ""},
      {{"-c", "printf 'a\\377'; printf e >&2"}, 0, "a\xEF\xBF\xBD", "e"},
      {{"-c", "kill -9 $$"}, -1, "", ""},
  };
  for (const auto& c : cases) {
    Reply r(wait_one(lib().call(run_hidden, Args().str("sh").strs(c.args).data())));
    ASSERT_EQ(r.action(), 0);
    EXPECT_EQ(r.i32(), c.code);
    EXPECT_EQ(r.str(), c.out);
    EXPECT_EQ(r.str(), c.err);
  }
  EXPECT_NE(
      error_text(wait_one(lib().call(run_hidden, Args().str("/nonexistent/x").strs({}).data()))),
      "<no error>");
}

TEST(LocalUi, AutostartRunsTheDaemonProgram) {
  struct Case {
    std::string script;
    bool enabled;
    std::string error;  // empty with an error: a failure without text
    bool ok;
  } cases[] = {
      {R"({"autostart_exit": 0})", true, "", true},
      {R"({"autostart_exit": 1})", true, "", false},
      {R"({"autostart_exit": 3, "autostart_stderr": "  no systemd\n"})", false, "no systemd",
       false},
  };
  for (const auto& c : cases) {
    home().script(c.script);
    Reply r(wait_one(lib().call(set_autostart, Args().flag(c.enabled).data())));
    if (c.ok) {
      EXPECT_EQ(r.action(), 0);
    } else {
      EXPECT_EQ(r.action(), 1);
      EXPECT_EQ(r.str(), c.error);
    }
    Reply e(wait_one(lib().call(autostart_enabled, Args().data())));
    EXPECT_EQ(e.action(), 0);
    EXPECT_EQ(e.u8(), c.ok ? 1 : 0);
  }
  const auto runs = home().with("event", "autostart");
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0].at("arg"), "install");
  EXPECT_EQ(runs[1].at("arg"), "installed");
  EXPECT_EQ(runs[4].at("arg"), "uninstall");
  home().script(kScript);
}

}  // namespace
}  // namespace tamba::ui
