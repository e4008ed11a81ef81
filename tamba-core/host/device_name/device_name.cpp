#include "tamba-core/host/device_name/device_name.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tamba-base/text.hpp"

extern char** environ;

namespace tamba::core::device_name {

namespace detail {

std::string pick_device_name(const std::optional<std::string>& hostname_file,
                             const std::function<std::optional<std::string>()>& run_hostname) {
  if (hostname_file) {
    std::string_view name = trim_space(*hostname_file);
    if (!name.empty()) return std::string(name);
  }
  if (auto output = run_hostname()) {
    std::string text = utf8_lossy(*output);
    std::string_view name = trim_space(text);
    constexpr std::string_view kLocal = ".local";
    while (name.size() >= kLocal.size() && name.ends_with(kLocal)) {
      name.remove_suffix(kLocal.size());
    }
    if (!name.empty()) return std::string(name);
  }
  return "computer";
}

}  // namespace detail

namespace {

std::optional<std::string> read_hostname_file() {
  std::ifstream in("/etc/hostname", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Taken as text: a file that is not UTF-8 does not name us.
  if (!utf8_valid(text.str())) return std::nullopt;
  return text.str();
}

std::optional<std::string> run_hostname_program() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child gets its standard streams and nothing else of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

}  // namespace

std::string default_device_name() {
  return detail::pick_device_name(read_hostname_file(), run_hostname_program);
}

}  // namespace tamba::core::device_name
