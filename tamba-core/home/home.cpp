#include "tamba-core/home/home.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "tamba-base/text.hpp"

extern char** environ;

namespace tamba::core {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> user_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

Error os_error(std::string_view what, const fs::path& path, int err) {
  return Error(std::string(what) + " " + path.string() + ": " +
               std::system_category().message(err));
}

}  // namespace

fs::path paths_home() {
  if (const char* value = std::getenv("QUORLET_HOME"); value != nullptr) {
    return fs::path(value);
  }
  if (auto home = user_home()) return *home / ".quorlet";
  return fs::path(".quorlet");
}

fs::path paths_ipc_token() { return paths_home() / "ipc.token"; }

std::string paths_daemon_socket() { return utf8_lossy((paths_home() / "tambad.sock").native()); }

fs::path paths_daemon_db() { return paths_home() / "tamba.db"; }

fs::path paths_log_dir() { return paths_home() / "logs"; }

Result<fs::path> paths_ensure_home() {
  const fs::path home = paths_home();
  if (home.empty()) {
    // An empty QUORLET_HOME names no folder: the current directory is not
    // narrowed to 0700 behind the user's back.
    return os_error("set permissions of", home, ENOENT);
  }
  // "a/b/" names the folder "a/b": the last real component is made 0700.
  fs::path target = home;
  while (!target.has_filename() && target.has_parent_path() && target != target.root_path()) {
    target = target.parent_path();
  }
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error("create", target.parent_path(), ec.value());
  }
  if (::mkdir(target.c_str(), 0700) != 0) {
    const int err = errno;
    // Something already there must be a folder: a file named like the home
    // would otherwise be narrowed and passed off as the home.
    if (err != EEXIST || !fs::is_directory(target, ec)) return os_error("create", home, err);
  }
  if (::chmod(target.c_str(), 0700) != 0) return os_error("set permissions of", home, errno);
  return home;
}

std::string name_clip64(std::string_view name) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < name.size() && count < 64) {
    utf8_next(name, pos);
    ++count;
  }
  return std::string(trim_space(name.substr(0, pos)));
}

std::string percent_encode_component(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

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

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

namespace detail {

double jitter_factor() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // The upper end is included: draw from [0.5, next double above 1.0).
  std::uniform_real_distribution<double> dist(0.5, std::nextafter(1.0, 2.0));
  return std::min(dist(generator), 1.0);
}

}  // namespace detail

std::chrono::nanoseconds jittered(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count() * detail::jitter_factor();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

namespace {

void fill_random(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Without the kernel's generator no token may be made at all.
      std::abort();
    }
  }
}

}  // namespace

std::string random_token(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<unsigned char> bytes(n);
  fill_random(bytes.data(), n);
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  std::fill(bytes.begin(), bytes.end(), 0);
  return out;
}

bool pre_exec_setsid() noexcept {
  (void)::setsid();
  return true;
}

std::vector<boost::asio::ip::address_v4> ipv4_net_hosts(boost::asio::ip::address_v4 addr,
                                                        unsigned prefix) {
  const std::uint32_t own = addr.to_uint();
  const unsigned bits = prefix > 32 ? 32 : prefix;
  const unsigned shift = (32u - bits) % 32u;
  const std::uint32_t mask = 0xFFFFFFFFu << shift;
  const std::uint32_t base = own & mask;
  const std::uint32_t hosts = ~mask;
  std::vector<boost::asio::ip::address_v4> out;
  if (hosts < 2) return out;
  out.reserve(hosts - 1);
  for (std::uint32_t i = 1; i < hosts; ++i) {
    const std::uint32_t candidate = base | i;
    if (candidate != own) out.emplace_back(candidate);
  }
  return out;
}

}  // namespace tamba::core
