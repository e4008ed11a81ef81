// The bridge's replies as the user interface sees them, through a build of
// the library whose bodies answer in known ways.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui_harness/ui.hpp"

// Calls the probe library by operation id with hand-encoded argument bytes and compares the raw
// reply bytes. A reply starts with a status byte: 0 for a result, 1 for an error, 3 for an aborted
// call, and 2 for the close of a stream. Synchronous calls return their reply directly, while
// pool, future and stream calls post to ports that the tests wait on. The bodies keep process-wide
// state (a run count, the last string, a held sink), so tests compare against a starting count or
// set the state themselves. What needs a fresh process runs in the driver program, started by
// run_driver.
extern char** environ;

namespace tamba::ui {
namespace {

const Library& lib() { return loaded_library(probe_library_path()); }

// These ids must match the numbering of the probe library. The driver keeps its own copy of three
// of them, so a renumbering has to reach both places.
constexpr std::int32_t account_approve = 1, admin_edit_launch_commands = 23, admin_start = 35,
                       agent_send = 49, autostart_enabled = 55, clear_kept = 59, cli_install = 60,
                       cli_status = 61, core_events = 64, core_init = 65, edit_launch_commands = 68,
                       fs_stat = 84, harness_of = 98, init_app = 99, kept_bytes = 103,
                       launch_command_line = 105, log_dir = 109, mic_start = 111,
                       normalize_peer_addr = 114, pair_code = 119, read_log = 124,
                       remote_features = 128, session_viewed = 141, set_nearby = 147,
                       watch_sessions = 183;

// The rejected number is appended to this text, so a tag of 3 ends the message with "3".
const std::string kWatchPrefix =
    "internal error: entered unreachable code: Invalid variant for SessionWatch: ";

Bytes ok(const Bytes& payload = {}) { return Args().u8(0).raw(payload).data(); }

// Reading the action first moves past the status byte; the string starts right behind it.
std::string text_of(const Bytes& reply) {
  Reply r(reply);
  r.action();
  return r.str();
}

// A case uses either exact or aborted_has. An empty aborted_has selects the exact comparison, so
// such a case must fill in exact.
struct SyncCase {
  const char* name;
  std::int32_t id;
  Bytes args;
  Bytes exact;              // the whole reply, when fixed
  std::string aborted_has;  // else: an aborted reply whose text holds this
};

TEST(BridgeProbe, SyncRepliesAreExact) {
  // A string is a 4-byte little-endian count followed by its bytes. "x" therefore takes 5 bytes,
  // and one more byte gives "left: 5" read against "right: 6" supplied. A count of 5 with two
  // bytes behind it fails as "count 5", and 0xC3 0x28 fails as UTF-8 because 0x28 cannot continue
  // the sequence that 0xC3 opens.
  const std::vector<SyncCase> cases = {
      {"unit result", account_approve, Args().str("x").data(), {0}, ""},
      {"empty string", account_approve, Args().str("").data(), {0}, ""},
      {"count beyond the buffer",
       account_approve,
       Args().i32(5).raw({'a', 'b'}).data(),
       {},
       "count 5"},
      {"negative count", account_approve, Args().i32(-1).data(), {}, "negative count"},
      {"short buffer", account_approve, Args().u8(1).data(), {}, "short argument buffer"},
      {"invalid UTF-8", account_approve, Args().i32(2).raw({0xC3, 0x28}).data(), {}, "UTF-8"},
      {"one extra byte", account_approve, Args().str("x").u8(0).data(), {}, "left: 5\n right: 6"},
      {"extra byte without parameters", kept_bytes, Args().u8(0).data(), {}, "left: 0\n right: 1"},
      {"bool byte 2 is true", agent_send, Args().u32(1).str("").u8(2).data(),
       ok(Args().u64(1).data()), ""},
      {"bool byte 0 is false", agent_send, Args().u32(1).str("").u8(0).data(),
       ok(Args().u64(0).data()), ""},
      {"SessionWatch 2", watch_sessions, Args().i32(2).data(), {0}, ""},
      {"SessionWatch 3", watch_sessions, Args().i32(3).data(), aborted(kWatchPrefix + "3"), ""},
      {"SessionWatch -1", watch_sessions, Args().i32(-1).data(), aborted(kWatchPrefix + "-1"), ""},
      {"UiLaunchEdit 4", admin_edit_launch_commands, Args().str("d").i32(4).data(),
       aborted("not implemented: "), ""},
      {"UiLaunchEdit -1", admin_edit_launch_commands, Args().str("d").i32(-1).data(),
       aborted("not implemented: "), ""},
      {"optional string absent", normalize_peer_addr, Args().str("").data(), bytes_of({0, 0}), ""},
      {"optional string present", normalize_peer_addr, Args().str("idle").data(),
       bytes_of({0, 1, 4, 0, 0, 0, 0x69, 0x64, 0x6C, 0x65}), ""},
      {"record result", harness_of, Args().i32(-2).data(),
       ok(Args()
              .i32(-2)
              .str("probe")
              .str("")
              .str("")
              .str("")
              .i32(0)
              .flag(false)
              .flag(false)
              .str("")
              .str("")
              .str("")
              .flag(false)
              .str("")
              .str("")
              .i32(0)
              .i32(0)
              .i32(0)
              .i32(0)
              .data()),
       ""},
      {"general error", core_init,
       Args()
           .str("/d")
           .str("n")
           .flag(false)
           .bytes({})
           .str("")
           .str("")
           .str("")
           .flag(false)
           .bytes({})
           .str("")
           .data(),
       [] {
         Args a;
         // The outermost context leads and the original error follows as its cause.
         a.u8(1).str("Couldn't open the store\n\nCaused by:\n    disk full");
         return a.data();
       }(),
       ""},
      {"nearby list longer than the buffer",
       set_nearby,
       Args().i32(2).str("d").str("n").flag(true).strs({}).data(),
       {},
       "count 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = lib().call_sync(c.id, c.args);
    if (c.aborted_has.empty()) {
      EXPECT_EQ(reply, c.exact);
    } else {
      // Stops the test here on an empty reply, since the next line reads its first byte.
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(reply[0], 3);
      EXPECT_NE(text_of(reply).find(c.aborted_has), std::string::npos) << text_of(reply);
    }
  }
}

TEST(BridgeProbe, AbortedCallsDoNotRunTheBody) {
  // Uses the library's own counter through kept_bytes, which does not raise it, so asking is free
  // of side effects.
  auto runs = [] {
    Reply r(lib().call_sync(kept_bytes, {}));
    r.action();
    return r.u64();
  };
  // Other tests in the same process also run account_approve, so only differences from this value
  // mean anything.
  const std::uint64_t before = runs();
  ASSERT_EQ(lib().call_sync(account_approve, Args().str("run").data()), Bytes{0});
  EXPECT_EQ(runs(), before + 1);
  // The three buffers fail in different ways: a valid string with a byte left over, bytes that are
  // not UTF-8, and a count of 9 with nothing behind it. The first is decoded completely before it
  // fails, so the leftover check has to come before the body runs.
  for (const Bytes& bad : {Args().str("x").u8(7).data(), Args().i32(2).raw({0xC3, 0x28}).data(),
                           Args().i32(9).data()}) {
    EXPECT_EQ(lib().call_sync(account_approve, bad)[0], 3);
  }
  EXPECT_EQ(runs(), before + 1);
  // A larger buffer is fine as long as exactly the data length is read.
  EXPECT_EQ(lib().call_sync(account_approve, Args().str("cap").data(), 9), Bytes{0});
  EXPECT_EQ(runs(), before + 2);
  // "cap" is 4 + 3 = 7 bytes in a buffer of 9, and the stored string shows that the two spare
  // bytes did not leak into it.
  EXPECT_EQ(lib().call_sync(log_dir, {}), ok(Args().str("cap").data()));
  // A count of 0 is the empty string.
  ASSERT_EQ(lib().call_sync(account_approve, Args().i32(0).data()), Bytes{0});
  EXPECT_EQ(lib().call_sync(log_dir, {}), ok(Args().str("").data()));
}

TEST(BridgeProbe, OptionalParameterAndRecordsAreRead) {
  // An optional parameter is a flag byte, followed by the string only when the flag is set.
  ASSERT_EQ(lib().call_sync(pair_code, Args().str("c").flag(false).data()), Bytes{0});
  EXPECT_EQ(lib().call_sync(log_dir, {}), ok(Args().str("c|absent").data()));
  ASSERT_EQ(lib().call_sync(pair_code, Args().str("c").flag(true).str("").data()), Bytes{0});
  EXPECT_EQ(lib().call_sync(log_dir, {}), ok(Args().str("c|[]").data()));

  Args harness;  // UiHarness with one mode and one permission
  harness.i32(1).str("claude").str("Claude").str("C").str("claude");
  // The leading 1 is the number of modes; the body reports it as the first number of its result.
  harness.i32(1).str("plan").str("Plan").i32(2);
  harness.flag(true).flag(false).str("/model").str("/effort").str("").flag(true).str("@").str(
      "agent");
  // Another list count: one permission, which itself contains a list of strings.
  harness.i32(1).str("yolo").strs({"--skip"}).flag(true);
  harness.strs({"--model"}).strs({}).strs({"low", "high"});
  Args command;  // UiLaunchCommand with one variable
  command.str("id").str("name").str("claude").str("/bin/claude").strs({"-x"});
  // One environment variable, K with value V, which becomes the second number of the result.
  command.i32(1).str("K").str("V").flag(true);
  command.str("").str("m").str("e").i32(1).flag(false).flag(true).flag(true);
  Args both;
  // The records are joined without a separator, so the second is found only if the first is read
  // to exactly its last byte.
  both.raw(harness.data()).raw(command.data());
  EXPECT_EQ(lib().call_sync(launch_command_line, both.data()),
            ok(Args().str("claude /bin/claude 1 1 installed").data()));
  // Despite its name, this buffer is one byte longer than the valid one, so the call must abort
  // for the leftover byte.
  Args cut = both;
  cut.u8(0);
  EXPECT_EQ(lib().call_sync(launch_command_line, cut.data())[0], 3);
}

TEST(BridgeProbe, PoolReplies) {
  // An empty reply means that only the aborted status is checked, not the text.
  struct Case {
    const char* name;
    std::int32_t id;
    Bytes args;
    Bytes reply;
  };
  // Order matters here: autostart_enabled is repeated right after the body that throws, to show
  // that the pool still serves calls after a failure.
  const std::vector<Case> cases = {
      {"bool result", autostart_enabled, {}, bytes_of({0, 1})},
      {"failing body", read_log, {}, aborted("probe failure")},
      {"served after a failure", autostart_enabled, {}, bytes_of({0, 1})},
      {"general error with causes",
       cli_install,
       {},
       [] {
         Args a;
         // Causes are listed from the outermost inwards, so the original "permission denied" comes
         // last.
         a.u8(1).str(
             "install failed\n\nCaused by:\n    0: Couldn't write the shim\n    1: permission "
             "denied");
         return a.data();
       }()},
      {"launch edit tag 1", edit_launch_commands, Args().str("d").i32(1).str("x").data(), {0}},
      {"launch edit tag 4", edit_launch_commands, Args().str("d").i32(4).data(),
       aborted("not implemented: ")},
      {"extra byte", autostart_enabled, Args().u8(1).data(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for each reply before the next call starts, which keeps the cases in sequence.
    const Bytes reply = wait_one(lib().call(c.id, c.args));
    if (c.reply.empty()) {
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(reply[0], 3);
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
}

TEST(BridgeProbe, FutureReplies) {
  EXPECT_EQ(wait_one(lib().call(fs_stat, Args().str("").str("/").data())), [] {
    Args a;
    // An ApiError travels as two strings, code and message, where a general error is a single
    // text.
    a.u8(1).str("not_ready").str("core not started");
    return a.data();
  }());
  EXPECT_EQ(
      wait_one(lib().call(fs_stat, Args().str("pc").str("/tmp").data())),
      ok(Args().str("").str("/tmp").str("").i64(0).i64(0).str("").str("").flag(false).data()));
  // The body returns -2, sent as eight little-endian bytes in two's complement: 0xFE and then
  // seven times 0xFF.
  EXPECT_EQ(wait_one(lib().call(session_viewed, Args().str("pc").str("s").data())),
            bytes_of({0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(wait_one(lib().call(remote_features, Args().str("pc").data())),
            aborted("future failure"));
  // fs_stat takes two strings and gets one, so decoding fails and the reply is an abort instead of
  // an error value.
  EXPECT_EQ(wait_one(lib().call(fs_stat, Args().str("pc").data()))[0], 3);
}

TEST(BridgeProbe, PanicCarriesABacktraceOnceInitialised) {
  // Has to come before init_app, which turns backtraces on for the process; the exact comparison
  // allows no text after the message.
  EXPECT_EQ(wait_one(lib().call(cli_status, {})), aborted("probe panic"));
  ASSERT_EQ(wait_one(lib().call(init_app, {})), Bytes{0});
  const std::string text = text_of(wait_one(lib().call(cli_status, {})));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // frames that follow differ between builds and are not compared.
  EXPECT_EQ(text.rfind("probe panic\n\nStack backtrace:\n", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
}

// A run of the probe driver in a fresh process: its exit status (-1 when it
// does not end within a bound far beyond any loaded run) and its output.
struct DriverRun {
  // Stays at -2 when the pipe or the spawn fails, which keeps "never started" apart from the -1 of
  // a run that did not end.
  int status = -2;
  std::string out;
};

// Starts the driver with its output on a pipe and with QUORLET_BACKTRACE either absent or set to
// the given value, then collects output and exit status. A child that does not end is killed.
DriverRun run_driver(std::vector<std::string> args, std::optional<std::string> backtrace_setting) {
  DriverRun run;
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends from leaking into the child. The copy made on descriptor 1
  // by the dup2 action does not inherit that flag, so it survives as standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  args.insert(args.begin(), TAMBA_UI_PROBE_DRIVER);
  // Holds pointers into the strings of args, so args must not change between here and the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The parent's own setting must not reach the child, and init_app may already have written one
    // in this process. Including the "=" in the comparison leaves variables with longer names
    // alone.
    if (std::string_view(*e).starts_with("QUORLET_BACKTRACE=")) continue;
    env_text.emplace_back(*e);
  }
  if (backtrace_setting) env_text.push_back("QUORLET_BACKTRACE=" + *backtrace_setting);
  std::vector<char*> envp;
  // As with argv, these point into env_text, which has to be complete before this loop.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent closes its write end right after this; while it stayed open, reading could never
  // reach the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  run.status = -1;
  // The counter grows only on passes that bring no output and find the child still running.
  for (int waited_ms = 0; waited_ms < 120000;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      char chunk[512];
      const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (n > 0) run.out.append(chunk, static_cast<std::size_t>(n));
      // Goes straight back for more, so output longer than one 512-byte chunk is gathered over
      // several passes before the exit check.
      if (n > 0) continue;
    }
    int status = 0;
    // WNOHANG makes this a question instead of a wait, so a hanging child cannot block the test.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A death by signal becomes 128 plus the signal number, so SIGSEGV (11 on Linux) gives 139
      // and a crash never looks like status 0.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Marks the child as reaped, so the code below does not signal a process id that the system
      // may have given to another process.
      pid = -1;
      break;
    }
    waited_ms += 10;
  }
  // Reached with a live pid only when the bound ran out. The child is killed and reaped, and
  // status keeps its -1.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(pipe_fds[0]);
  return run;
}

// init_app turns backtrace capture on only where the environment has not
// decided already. The write happens before the library has any thread
// (setenv beside another thread's getenv is unsafe), and the setting is
// read once: a later change of the environment changes nothing.
TEST(BridgeProbe, InitAppSetsTheBacktraceVariableBeforeAnyThread) {
  struct Case {
    std::optional<std::string> setting;
    std::string out;
  };
  // The driver's thread figure starts at 0 and records the highest count seen at a write, so
  // threads=1 needs at least one write and none beside a second thread. The rows with a setting of
  // their own expect this too, although their value stays as given. The last line of each output
  // repeats the backtrace answer after the driver has changed the variable to 0.
  const std::vector<Case> cases = {
      {std::nullopt, "value=1\nthreads=1\nbacktrace=yes\nbacktrace after a change=yes\n"},
      {"0", "value=0\nthreads=1\nbacktrace=no\nbacktrace after a change=no\n"},
      {"full", "value=full\nthreads=1\nbacktrace=yes\nbacktrace after a change=yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    const DriverRun run = run_driver({"env"}, c.setting);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
  }
}

// A stream item has the same form as a successful reply: a 0 byte and then the encoded value.
Bytes item(const Bytes& value) { return ok(value); }

TEST(BridgeProbe, SecondHolderDelaysTheClose) {
  const std::int64_t sink = open_port();
  // The sink's port number is passed as decimal text in the arguments, while the call's own reply
  // arrives on a separate port.
  const std::int64_t reply = lib().call(core_events, Args().str(std::to_string(sink)).data());
  EXPECT_EQ(wait_one(reply), Bytes{0});
  EXPECT_EQ(wait_one(sink), item(Args().str("first").data()));
  EXPECT_TRUE(drain(sink, 150ms).empty());  // the slot still holds it
  ASSERT_EQ(lib().call_sync(clear_kept, {}), Bytes{0});
  // Emptying the slot removed the last holder, and that is what posts the close.
  EXPECT_EQ(wait_one(sink), Bytes{2});
  EXPECT_TRUE(drain(sink, 100ms).empty());  // closed exactly once
}

TEST(BridgeProbe, ReplacedSinkCloses) {
  const std::int64_t first = open_port(), second = open_port();
  EXPECT_EQ(wait_one(lib().call(core_events, Args().str(std::to_string(first)).data())), Bytes{0});
  // Storing the second sink releases the first. The leading "+" also checks that the port text is
  // accepted with a sign.
  EXPECT_EQ(wait_one(lib().call(core_events, Args().str("+" + std::to_string(second)).data())),
            Bytes{0});
  EXPECT_EQ(wait(first, 2), (std::vector<Bytes>{item(Args().str("first").data()), {2}}));
  EXPECT_EQ(wait_one(second), item(Args().str("first").data()));
  // Closes the second stream and leaves the slot empty, so no sink stays held after this test.
  lib().call_sync(clear_kept, {});
  EXPECT_EQ(wait_one(second), Bytes{2});
}

TEST(BridgeProbe, StreamItemsThenClose) {
  const std::int64_t sink = open_port();
  EXPECT_EQ(wait_one(lib().call(mic_start, Args().str(std::to_string(sink)).data())), Bytes{0});
  // Each byte list carries its own 4-byte count: 2 with bytes 1 and 2, then 1 with byte 3. The
  // comparison also fixes the order, with the close last.
  EXPECT_EQ(
      wait(sink, 3),
      (std::vector<Bytes>{bytes_of({0, 2, 0, 0, 0, 1, 2}), bytes_of({0, 1, 0, 0, 0, 3}), {2}}));
}

TEST(BridgeProbe, StreamWithoutBodyClosesItsSink) {
  const std::int64_t sink = open_port();
  // No body is registered for admin_start in this build. The caller is told so by name, and the
  // sink that was already read is still released.
  EXPECT_EQ(
      wait_one(lib().call(admin_start, Args().str(std::to_string(sink)).opt(std::nullopt).data())),
      aborted("not implemented: admin_start"));
  EXPECT_EQ(wait_one(sink), Bytes{2});
}

TEST(BridgeProbe, MalformedStreamCallOpensNoStream) {
  const std::int64_t sink = open_port();
  // The sink reads, the next argument does not: nothing reaches the sink.
  const Bytes args = Args().str(std::to_string(sink)).u8(1).data();
  // The 1 announces an optional string that is not there, so decoding stops after the sink's port
  // has been read.
  EXPECT_EQ(wait_one(lib().call(admin_start, args))[0], 3);
  // Not even a close may arrive, unlike a call that decodes fully but has no body.
  EXPECT_TRUE(drain(sink, 150ms).empty());
}

TEST(BridgeProbe, ConcurrentCallers) {
  std::vector<std::thread> callers;
  // The threads only count mismatches; the single expectation runs on the test's thread after they
  // finish.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < 100; ++k) {
        // Alternates with both thread and step, so callers running side by side expect different
        // answers and a reply handed to the wrong one shows up.
        const bool force = (t + k) % 2;
        if (lib().call_sync(agent_send, Args().u32(1).str("x").flag(force).data()) !=
            ok(Args().u64(force).data())) {
          ++wrong;
        }
        // Every tenth step adds a pool call, which mixes 80 of them among the 800 synchronous
        // ones.
        if (k % 10 == 0 && wait_one(lib().call(autostart_enabled, {})) != bytes_of({0, 1})) ++wrong;
      }
    });
  }
  // The threads hold references to wrong, so all must end before it is read and goes out of scope.
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BridgeProbe, ClosedPortDropsTheReply) {
  const std::int64_t port = open_port();
  // Closing before the call makes certain that the reply finds no open port, however fast the pool
  // is.
  close_port(port);
  lib().call_on(port, autostart_enabled, {});
  EXPECT_EQ(wait_one(lib().call(autostart_enabled, {})), bytes_of({0, 1}));
  // The test's own reply is in, not only the other one.
  EXPECT_EQ(wait_refused(port, 1), 1u);
  EXPECT_TRUE(drain(port, 0ms).empty());
}

// The pool threads post into the stand-in while the process exits: nothing
// they reach may be gone by then. The window is narrow, so a few runs; a
// sanitizer report, a crash or a hang gives a status other than 0.
TEST(BridgeProbe, QuittingWithCallsInFlightIsClean) {
  for (int run = 0; run < 12; ++run) {
    // Each run closes every third port before its call, 67 of 200, so the exit overlaps with
    // refused posts as well as accepted ones. The first failing run ends the test and is named in
    // the message.
    ASSERT_EQ(run_driver({"quit", "200"}, std::nullopt).status, 0) << "run " << run;
  }
}

}  // namespace
}  // namespace tamba::ui
