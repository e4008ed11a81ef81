#include "tamba-core/host/rc_files/rc_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "tamba-core/host/host_util/os_error.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::rc_files {

using i18n::i18n_pick;
namespace fs = std::filesystem;

namespace {

// The whole file; the errno of the failure otherwise.
Result<std::string, int> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return e;
    }
  }
  ::close(fd);
  return data;
}

std::uint32_t fresh_random() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

fs::path follow_links(const fs::path& start) {
  fs::path current = start;
  for (int i = 0; i < 16; ++i) {
    std::error_code ec;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    if (target.is_absolute() || !current.has_parent_path()) {
      current = target;
    } else {
      current = current.parent_path() / target;
    }
  }
  return current;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

fs::path installed_record() { return home::paths_home() / "installed.txt"; }

std::atomic<BeforeModeHook> g_before_mode{nullptr};

}  // namespace

void set_before_mode_hook(BeforeModeHook hook) noexcept { g_before_mode = hook; }

Result<std::optional<std::string>> rc_file_guard(const fs::path& path) {
  auto bytes = read_all(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::string>{};
    return i18n::ctx_cannot_read(host_util::os_error(bytes.error()), path.string());
  }
  const std::string& data = *bytes;
  if (data.find('\0') != std::string::npos && std::all_of(data.begin(), data.end(), [](char c) {
        return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ';
      })) {
    return Error(host_util::fill(
        i18n_pick("{} 里全是空字节，像是之前写到一半断了电，没有改它；请先从备份恢复或删掉它",
                  "{} holds nothing but zero bytes, as if a write was cut off by a "
                  "power loss; it was left as it is. Restore it from a backup or "
                  "delete it first"),
        {path.string()}));
  }
  if (!utf8_valid(data)) {
    return Error(host_util::fill(
        i18n_pick("{} 不是 UTF-8 文本，没有改它", "{} isn't UTF-8 text; it was left as it is"),
        {path.string()}));
  }
  return std::optional<std::string>{std::move(*bytes)};
}

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = read_all(path);
  if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// The process's umask without changing it (umask(2) can only read it by
// setting it, which races with every other thread creating files).
mode_t current_umask() {
  if (auto status = read_all("/proc/self/status")) {
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      unsigned value = 0;
      if (std::sscanf(status->c_str() + at + 7, " %o", &value) == 1)
        return static_cast<mode_t>(value);
    }
  }
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

// ".<name>.ovrel-<pid>-<8 hex digits>", the temporary name of `name`.
bool temporary_of(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".ovrel-";
  if (!entry.starts_with(prefix)) return false;
  std::string_view rest = entry.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  const auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return decimal(c) || (c >= 'a' && c <= 'f'); };
  const std::string_view pid = rest.substr(0, dash), random = rest.substr(dash + 1);
  return std::all_of(pid.begin(), pid.end(), decimal) && random.size() == 8 &&
         std::all_of(random.begin(), random.end(), hex);
}

// Temporary files of `target` that a crashed rewrite left behind; a minute
// is far longer than a live rewrite keeps one.
void remove_stale_temporaries(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!temporary_of(entry, name)) continue;
    std::error_code stat_ec;
    if (!fs::is_regular_file(it->symlink_status(stat_ec)) || stat_ec) continue;
    const auto when = fs::last_write_time(it->path(), stat_ec);
    if (!stat_ec && when < cutoff) ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<void> atomic_file_write(const fs::path& path, std::string content) {
  const fs::path target = follow_links(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = utf8_lossy(target.filename().string());
  remove_stale_temporaries(dir, name);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%ld-%08x", static_cast<long>(::getpid()), fresh_random());
  const fs::path temp = dir / ("." + name + ".ovrel-" + suffix);

  // Private until complete: the final bits are given only once the content
  // is in place, so a crash never leaves a private file's new text readable.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return i18n::ctx_cannot_write(host_util::os_error(errno), path.string());
  auto fail = [&](int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return i18n::ctx_cannot_write(host_util::os_error(err), path.string());
  };
  if (!write_all(fd, content)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (auto hook = g_before_mode.load()) hook(temp);
  struct stat st {};
  const mode_t mode =
      ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> remove_through_links(const fs::path& path) {
  if (::unlink(follow_links(path).c_str()) != 0) return host_util::os_error(errno);
  return {};
}

std::vector<std::string> created_files_list() {
  std::vector<std::string> lines;
  auto bytes = read_all(installed_record());
  if (!bytes) return lines;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

void note_created_file(const fs::path& path, bool created) {
  auto lines = created_files_list();
  const std::string text = utf8_lossy(path.string());
  std::erase(lines, text);
  if (created) lines.push_back(text);
  (void)home::paths_ensure_home();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  (void)atomic_file_write(installed_record(), std::move(joined));
}

}  // namespace tamba::core::rc_files
