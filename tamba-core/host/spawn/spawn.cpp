#include "tamba-core/host/spawn/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>

#include "tamba-core/host/host_util/os_error.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-i18n/lang.hpp"

extern char** environ;

namespace tamba::core::spawn {

using i18n::i18n_pick;

bool RunOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Attr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Attr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~Attr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the child; stdout/stderr go to the given descriptors (-1: null).
Result<pid_t> start(const SpawnRequest& req, int out_fd, int err_fd) {
  if (!req.program.is_absolute()) {
    return Error(
        host_util::fill("refusing to start {}: not an absolute path", {req.program.string()}));
  }
  Attr a;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (req.group == SpawnGroup::own_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  posix_spawnattr_setflags(&a.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&a.attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&a.attr, &all);

  posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&a.actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&a.actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (req.cwd) posix_spawn_file_actions_addchdir_np(&a.actions, req.cwd->c_str());
  // Only the three standard streams go to the child, whatever was opened
  // without close-on-exec here or by the host: a detached child holding a
  // listener would keep its port answering after we closed it.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&a.actions, 3); rc != 0) {
    return host_util::os_error(rc);
  }

  std::vector<std::string> words;
  words.reserve(req.args.size() + 1);
  words.push_back(req.program.string());
  words.insert(words.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, req.program.c_str(), &a.actions, &a.attr, argv.data(), environ);
  if (rc != 0) return host_util::os_error(rc);
  return pid;
}

void reap(pid_t pid, int* status) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
}

// Reads what is available; false at end of stream or on error.
bool drain(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Result<std::optional<RunOutput>> run_captured(const SpawnRequest& request,
                                              std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return host_util::os_error(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return host_util::os_error(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  auto started = start(request, out_w.fd, err_w.fd);
  if (!started) return std::move(started).error();
  const pid_t pid = *started;
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);

  RunOutput result;
  bool out_open = true, err_open = true, exited = false;
  // Once the child is gone, output still held open by something it left
  // behind is not waited for beyond this grace.
  clock::time_point grace_end{};
  while (true) {
    if (!exited) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        // ECHILD: the host ignores SIGCHLD and the child was reaped for us;
        // its status is lost and counts as a failure.
        exited = true;
        result.wait_status = r == pid ? st : W_EXITCODE(255, 0);
        grace_end = clock::now() + std::chrono::milliseconds(100);
      }
    }
    if (exited && (!out_open && !err_open)) break;
    auto now = clock::now();
    if (exited && now >= grace_end) break;
    if (!exited && now >= deadline) {
      ::kill(-pid, SIGKILL);
      reap(pid, nullptr);
      return std::optional<RunOutput>{};
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_r.fd, POLLIN, 0};
    auto until = exited ? grace_end : deadline;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    int timeout = static_cast<int>(std::min<long long>(std::max<long long>(wait_ms, 0), 20));
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
      continue;
    }
    int pr = ::poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      reap(pid, nullptr);
      return std::optional<RunOutput>{};
    }
    if (out_open) out_open = drain(out_r.fd, result.out);
    if (err_open) err_open = drain(err_r.fd, result.err);
  }
  return std::optional<RunOutput>{std::move(result)};
}

Result<void> spawn_detached(const SpawnRequest& request) {
  auto started = start(request, -1, -1);
  if (!started) return std::move(started).error();
  pid_t pid = *started;
  // The child is reaped by a task on the core runtime once its pid
  // descriptor becomes readable, not by a thread that blocks until it exits.
  auto reaper = [](pid_t child) -> rt::Task<> {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    boost::system::error_code ec = boost::asio::error::operation_not_supported;
    if (pidfd >= 0) {
      boost::asio::posix::stream_descriptor exited(co_await boost::asio::this_coro::executor,
                                                   pidfd);
      ec = {};
      co_await exited.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (!ec) {
      reap(child, nullptr);
    } else {
      co_await rt::spawn_blocking([child] { reap(child, nullptr); });
    }
  };
  (void)rt::spawn(rt::core_runtime().executor(), reaper(pid));
  return {};
}

std::optional<std::filesystem::path> resolve_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<void> check_helper_program(const std::filesystem::path& program) {
  auto dir = program.parent_path();
  if (dir.empty()) {
    return Error(
        std::string(i18n_pick("没有设置辅助程序目录", "The helper-program directory is not set")));
  }
  if (!program.is_absolute()) {
    return Error(
        host_util::fill(i18n_pick("辅助程序目录 {} 不是绝对路径",
                                  "The helper-program directory {} is not an absolute path"),
                        {dir.string()}));
  }
  return {};
}

}  // namespace tamba::core::spawn
