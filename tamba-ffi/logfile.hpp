// The library's log file: logs/core.log below the app data directory, with
// one older copy, core.log.1. Both are readable by the owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamba::ffi {

inline constexpr std::uint64_t kLogRotateBytes = 1048576;

// The current file and its byte count; rotates to the older copy when a
// write would take it past kLogRotateBytes. Not locked: the process-wide
// writer serialises calls.
class RotatingLog {
 public:
  // Opens `current` for appending (created 0600); the count starts at the
  // file's present size.
  explicit RotatingLog(std::filesystem::path current);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes the whole buffer, rotating first when it would pass the limit
  // and something was already written to the current file. Failures are
  // swallowed; the count grows by the buffer's length regardless.
  void write(std::string_view bytes) noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t bytes_written() const noexcept { return written_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  void rotate() noexcept;

  std::filesystem::path path_;
  std::uint64_t written_ = 0;
  int fd_ = -1;
};

// core.log -> core.log.1
std::filesystem::path log_previous_path(const std::filesystem::path& current);

// The older copy's text, then the current file's; a file that is missing,
// unreadable or not UTF-8 counts as empty.
std::string read_log_files(const std::filesystem::path& current);

// Creates D/logs and starts the process-wide log in D/logs/core.log. Only
// the first call in a process sets the log up; later calls create their
// folder and change nothing else. Never fails.
void logfile_init(const std::filesystem::path& app_data_dir) noexcept;

// The writer behind the log: takes one whole line; always reports the full
// length as written.
std::size_t logfile_rotate_write(std::string_view bytes) noexcept;

// Older text first, then the current file; empty before logfile_init.
std::string read_log_body() noexcept;

}  // namespace tamba::ffi
