// Stand-ins end with the process that started them, even when it crashes,
// so a crashed test never leaves ctest waiting on a pipe a stand-in holds.
#include "support/spawn.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace {
using tamba::testing::spawn_child;
using tamba::testing::SpawnOptions;

// Reads until the end of `fd`; false when it stays open beyond `limit_ms`.
bool ends_within(int fd, int limit_ms, std::string& seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
  }
}

// The crashing test, in a forked child: starts the stand-in, waits until it
// writes to `ready`, and dies by SIGKILL.
[[noreturn]] void start_and_crash(const char* script, const SpawnOptions& opt, int ready) {
  if (spawn_child({"/bin/sh", "-c", script}, opt) < 0) _exit(1);
  char c = 0;
  if (read(ready, &c, 1) != 1) _exit(1);
  raise(SIGKILL);
  _exit(2);
}

TEST(Spawn, AStandInDiesWithACrashedTestProcess) {
  // `held` plays ctest's output pipe, which the stand-in's stderr inherits.
  int held[2], ready[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The crashing test: it starts a long-lived stand-in, sees it up, dies.
    SpawnOptions opt;
    opt.fds = {{ready[1], 1}, {held[1], 2}};
    opt.own_group = true;
    start_and_crash("echo up; exec sleep 60", opt, ready[0]);
  }
  close(held[1]);
  close(ready[1]);
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::string seen;
  EXPECT_TRUE(ends_within(held[0], 5000, seen)) << "the stand-in outlived its test";
  close(held[0]);
  close(ready[0]);
}

TEST(Spawn, WhatAStandInStartsNeverHoldsTheTestsOutput) {
  // `held` is the crashing test's stdout and stderr, as ctest gives them;
  // the stand-in leaves a child behind that the kill of the test misses and
  // that names itself on `orphan`.
  int held[2], ready[2], orphan[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(orphan, O_CLOEXEC), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    if (dup2(held[1], 1) < 0 || dup2(held[1], 2) < 0) _exit(1);
    SpawnOptions opt;
    opt.fds = {{ready[1], 3}, {orphan[1], 4}};
    start_and_crash("sleep 60 & echo $! >&4; echo out; echo err >&2; echo up >&3; wait", opt,
                    ready[0]);
  }
  close(held[1]);
  close(ready[1]);
  close(orphan[1]);
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  std::string seen;
  EXPECT_TRUE(ends_within(held[0], 2000, seen)) << "a stand-in's child holds the test's output";
  // The orphan keeps `orphan` open: read its one line, not to the end.
  std::string line;
  for (char c = 0; line.find('\n') == std::string::npos && read(orphan[0], &c, 1) == 1;)
    line.push_back(c);
  if (const int pid = std::atoi(line.c_str()); pid > 1) kill(pid, SIGKILL);
  for (int fd : {held[0], ready[0], orphan[0]}) close(fd);
}

TEST(Spawn, AProgramThatCannotStartIsAnError) {
  errno = 0;
  EXPECT_EQ(spawn_child({"/nonexistent/stand-in"}), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Spawn, DescriptorsReachTheChildUnderTheirNumbers) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  SpawnOptions opt;
  opt.fds = {{out[1], 1}, {out[1], out[1]}};
  const std::string same = std::to_string(out[1]);
  const pid_t pid = spawn_child({"/bin/sh", "-c", "echo one; echo two >&" + same}, opt);
  ASSERT_GT(pid, 0);
  close(out[1]);
  std::string seen;
  EXPECT_TRUE(ends_within(out[0], 5000, seen));
  EXPECT_EQ(seen, "one\ntwo\n");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
}

}  // namespace
