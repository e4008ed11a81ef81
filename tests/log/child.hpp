// Runs a test body in a forked child, for behaviour that is fixed once per
// process (the log slot, the first language). The test binaries are single
// threaded when they fork.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace tamba::test {

// The child's exit status: 0 when `body` passed every assertion.
inline int run_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child never returns into the test runner, even on an exception.
    try {
      body();
    } catch (...) {
      std::fflush(nullptr);
      ::_exit(2);
    }
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tamba::test
