// Starts this benchmark program again as the other end of a run, in a
// process of its own so the two ends share no runtime or allocator.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>

namespace tamba::bench {

// Runs /proc/self/exe with `--benchmark_filter=<filter>` and `env` as its only
// environment entry ("NAME=value"), its output to /dev/null; `fd`, when not
// -1, becomes the child's descriptor `child_fd`. The pid, or -1.
inline pid_t spawn_self(const std::string& env, const std::string& filter, int fd = -1,
                        int child_fd = -1) {
  std::string flag = "--benchmark_filter=" + filter;
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), flag.data(), nullptr};
  char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (fd != -1) posix_spawn_file_actions_adddup2(&actions, fd, child_fd);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace tamba::bench
