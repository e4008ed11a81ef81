#include "tamba-ffi/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "tamba-base/text.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-ffi/version.hpp"

namespace tamba::ffi {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kLogMode = 0600;

int open_log(const fs::path& path, int extra_flags) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, kLogMode);
  // A file left by an older run may be wider; the log is the owner's only.
  if (fd >= 0) (void)::fchmod(fd, kLogMode);
  return fd;
}

void write_all(int fd, std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = std::move(text).str();
  if (!utf8_valid(out)) return {};
  return out;
}

}  // namespace

fs::path log_previous_path(const fs::path& current) {
  fs::path previous = current;
  previous.replace_extension("log.1");
  return previous;
}

RotatingLog::RotatingLog(fs::path current) : path_(std::move(current)) {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  written_ = ec ? 0 : static_cast<std::uint64_t>(size);
  fd_ = open_log(path_, O_APPEND);
  (void)::chmod(log_previous_path(path_).c_str(), kLogMode);
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLog::rotate() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  (void)::rename(path_.c_str(), log_previous_path(path_).c_str());
  fd_ = open_log(path_, O_TRUNC | O_APPEND);
  written_ = 0;
}

void RotatingLog::write(std::string_view bytes) noexcept {
  // An empty current file is never rotated: a first line above the limit
  // must not push an empty file over the older copy.
  if (written_ > 0 && written_ + bytes.size() > kLogRotateBytes) rotate();
  if (fd_ >= 0) write_all(fd_, bytes);
  written_ += bytes.size();
}

std::string read_log_files(const fs::path& current) {
  return read_text(log_previous_path(current)) + read_text(current);
}

namespace {

std::mutex g_mutex;
// Filled once, then kept until exit (never destroyed: other threads may
// log while the process ends).
std::atomic<RotatingLog*> g_state{nullptr};

void sink(std::string_view line) noexcept { (void)logfile_rotate_write(line); }

}  // namespace

void logfile_init(const fs::path& app_data_dir) noexcept {
  try {
    const fs::path dir = app_data_dir / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    bool first = false;
    {
      std::lock_guard lock(g_mutex);
      if (g_state.load(std::memory_order_acquire) == nullptr) {
        g_state.store(new RotatingLog(dir / "core.log"), std::memory_order_release);
        first = true;
      }
    }
    if (first) {
      // Another sink already in place keeps its place.
      (void)core::log::install_sink(&sink);
      core::log::info("tamba_ffi::logfile", "log started", {{"version", kVersion}});
    }
  } catch (...) {
  }
}

std::size_t logfile_rotate_write(std::string_view bytes) noexcept {
  RotatingLog* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return bytes.size();
  std::lock_guard lock(g_mutex);
  state->write(bytes);
  return bytes.size();
}

std::string read_log_body() noexcept {
  try {
    fs::path current;
    {
      std::lock_guard lock(g_mutex);
      RotatingLog* state = g_state.load(std::memory_order_acquire);
      if (state == nullptr) return {};
      current = state->path();
    }
    return read_log_files(current);
  } catch (...) {
    return {};
  }
}

}  // namespace tamba::ffi
