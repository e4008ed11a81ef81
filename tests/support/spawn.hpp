// Starts a helper program (a stand-in) as a child that dies with the test
// process: a test that crashes must not leave a stand-in running that keeps
// ctest's output pipe open, or ctest waits for it until its timeout. Nor do
// the child or anything it starts ever hold the test's own stdout/stderr:
// what they print goes through a pipe this process copies to its own, so
// the test's output pipe ends with the test.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tamba::testing {

struct SpawnOptions {
  std::vector<std::pair<int, int>> fds;  // {open descriptor, number in the child}
  bool own_group = false;                // a process group of its own
  char** envp = environ;
};

// The write end of a pipe whose bytes a thread of this process copies to its
// own descriptor `fd` (1 or 2); -1 when there is none. A forked test process
// gets a pipe and thread of its own: the parent's thread is not in it.
inline int forwarded_output(int fd) {
  struct Forward {
    pid_t owner = -1;
    int write_end = -1;
  };
  static std::mutex mu;
  static Forward forwards[3];
  std::lock_guard lk(mu);
  Forward& f = forwards[fd];
  if (f.owner == getpid()) return f.write_end;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  std::thread([from = p[0], fd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(fd, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += w;
      }
    }
    close(from);
  }).detach();
  f = Forward{getpid(), p[1]};
  return f.write_end;
}

// The child's pid, or -1 with errno set when the program cannot be started.
// The child gets SIGKILL when the thread that started it ends, so start
// stand-ins from the test's own thread, never from a short-lived one.
inline pid_t spawn_child(const std::vector<std::string>& argv, const SpawnOptions& opt = {}) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Output the caller does not take goes through this process; set last, so
  // that the caller's own descriptors are in place first.
  std::vector<std::pair<int, int>> fds = opt.fds;
  for (const int std_fd : {1, 2}) {
    bool given = false;
    for (const auto& fd : opt.fds) given = given || fd.second == std_fd;
    if (given) continue;
    const int w = forwarded_output(std_fd);
    if (w < 0) return -1;
    fds.emplace_back(w, std_fd);
  }
  int failed[2];  // the child writes errno here when exec fails
  if (pipe2(failed, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: other threads may hold locks.
    // The parent may have died before the prctl: then we are adopted.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (opt.own_group) setpgid(0, 0);
    for (const auto& fd : fds) {
      // dup2 onto itself keeps close-on-exec; clear it by hand.
      const int r = fd.first == fd.second ? fcntl(fd.first, F_SETFD, 0) : dup2(fd.first, fd.second);
      if (r < 0) _exit(127);
    }
    execve(args[0], args.data(), opt.envp);
    const int err = errno;
    (void)!write(failed[1], &err, sizeof err);
    _exit(127);
  }
  const int fork_errno = errno;
  close(failed[1]);
  if (pid < 0) {
    close(failed[0]);
    errno = fork_errno;
    return -1;
  }
  int err = 0;
  ssize_t n;
  do n = read(failed[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  close(failed[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    errno = err;
    return -1;
  }
  return pid;
}

}  // namespace tamba::testing
