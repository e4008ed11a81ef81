/*
 * Runs commands through the fixture's fake login shell, which logs its arguments to shell.log,
 * sources .fakerc from HOME and then executes the command. login_shell_run is checked for output,
 * time limit and process cleanup; login_shell_env for trimming, caching and name checks. Counting
 * log lines tells a cached answer from a fresh shell start.
 */
#include "tamba-core/host/install/login_shell.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "install/sandbox.hpp"

namespace tamba::core::install {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::Sandbox;
using LoginShell = Sandbox;

// Polls for up to about two seconds (100 times 20 ms). An empty read means the /proc entry has
// gone; state Z after the command name is a killed process not yet reaped, which counts as gone
// too.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::string stat = Sandbox::read("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(LoginShell, RunsLoginInteractiveCommand) {
  auto r = login_shell_run("echo out; echo err >&2; exit 3", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->success);
  EXPECT_EQ(read(root / "shell.log"), "-l -i -c echo out; echo err >&2; exit 3\n");
  // \377 is the byte 0xFF, which never occurs in UTF-8, so it comes back as U+FFFD, the bytes EF
  // BF BD.
  r = login_shell_run("printf '\\377ok'", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "\xEF\xBF\xBDok");
  EXPECT_TRUE(r->success);
}

TEST_F(LoginShell, LargeOutputDoesNotBlockTheWait) {
  // Both amounts exceed a default Linux pipe buffer of 64 KiB, so waiting for the exit before
  // draining both pipes would deadlock.
  auto r = login_shell_run(
      "/usr/bin/head -c 1000000 /dev/zero; /usr/bin/head -c 300000 /dev/zero >&2", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST_F(LoginShell, RunsInASessionOfItsOwn) {
  // A session leader's session id equals its pid. The fake shell uses exec, so $$ is still the pid
  // of the process that was started.
  auto r = login_shell_run("/bin/ps -o sid= -p $$; echo $$", 5);
  if (!r || r->out.empty()) GTEST_SKIP() << "no ps";
  std::istringstream in(r->out);
  long sid = 0, pid = 0;
  in >> sid >> pid;
  if (sid == 0) GTEST_SKIP() << "no ps";
  EXPECT_EQ(sid, pid);
}

TEST_F(LoginShell, OverrunKillsTheWholeGroup) {
  const std::string pidfile = (root / "child").string();
  auto t0 = std::chrono::steady_clock::now();
  auto r = login_shell_run("/bin/sleep 60 & echo $! > '" + pidfile + "'; /bin/sleep 60", 1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r);
  // The limit is 1 s and both sleeps last 60 s, so a return within 5 s means the command was cut
  // short.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(process_gone(std::stoi(read(pidfile))));
}

TEST_F(LoginShell, UnusableShells) {
  ::setenv("SHELL", (root / "nope").c_str(), 1);
  EXPECT_FALSE(login_shell_run("true", 2));
  ::setenv("SHELL", "sh", 1);  // only absolute programs are started
  EXPECT_FALSE(login_shell_run("true", 2));
}

TEST_F(LoginShell, EnvIsAskedOnceAndCached) {
  login_rc("export FOO=' bar '\nexport EMPTY=\n");
  EXPECT_EQ(login_shell_env("FOO"), "bar");
  EXPECT_EQ(login_shell_env("EMPTY"), std::nullopt);
  EXPECT_EQ(login_shell_env("UNSET_HERE"), std::nullopt);
  login_rc("export FOO=changed\nexport EMPTY=now\n");
  EXPECT_EQ(login_shell_env("FOO"), "bar");
  EXPECT_EQ(login_shell_env("EMPTY"), std::nullopt);
  // Five calls ask for three names, hence three starts: "no value" is cached like a value.
  EXPECT_EQ(shell_starts(), 3);
  EXPECT_THAT(read(root / "shell.log"), ::testing::HasSubstr("-l -i -c printf %s \"${FOO}\"\n"));
}

TEST_F(LoginShell, GreetingsOfStartupFilesBecomePartOfTheValue) {
  login_rc("echo 'hello from rc'\nexport GREET=value\n");
  // The value is the shell's whole output with only its ends trimmed, so text printed by startup
  // files stays in front.
  EXPECT_EQ(login_shell_env("GREET"), "hello from rc\nvalue");
}

TEST_F(LoginShell, TwoThreadsStartOneShell) {
  // The pause keeps the first shell running while the other thread asks, so the second caller has
  // to wait for that answer.
  login_rc("/bin/sleep 0.3\n");
  std::optional<std::string> a, b;
  std::thread t1([&] { a = login_shell_env("PATH"); });
  std::thread t2([&] { b = login_shell_env("PATH"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, bin.string());
  EXPECT_EQ(b, bin.string());
  EXPECT_EQ(shell_starts(), 1);
}

TEST_F(LoginShell, BlockingStartupFileIsKilledAtFourSeconds) {
  const std::string pidfile = (root / "child").string();
  // Without a controlling terminal the read fails at once and the second sleep blocks instead.
  login_rc("/bin/sleep 60 & echo $! > '" + pidfile +
           "'\nread answer < /dev/tty 2>/dev/null || /bin/sleep 60\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(login_shell_env("CLAUDE_CONFIG_DIR"), std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(process_gone(std::stoi(read(pidfile))));
  // It counts as not set for the rest of the process.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(login_shell_env("CLAUDE_CONFIG_DIR"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(shell_starts(), 1);
}

TEST_F(LoginShell, OnlyPlainNamesReachTheShell) {
  const std::pair<const char*, bool> names[] = {
      {"PATH", true},
      {"_x9", true},
      {"A_B", true},
      {"", false},
      {"9A", false},
      {"A-B", false},
      {"A}\"; touch pwned; \"${B", false},
      {"A B", false},
      {"Ä", false},
  };
  for (auto [name, ok] : names) EXPECT_EQ(shell_identifier(name), ok) << name;
  // The name is pasted into printf %s "${NAME}", where this one would close the expansion and add
  // a command; zero starts show it is refused beforehand.
  EXPECT_EQ(login_shell_env("A}\"; touch pwned; \"${B"), std::nullopt);
  EXPECT_EQ(shell_starts(), 0);
}

}  // namespace
}  // namespace tamba::core::install
