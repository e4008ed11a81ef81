#include "tamba-core/runtime/home/home.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "tamba-base/text.hpp"

namespace tamba::core::home {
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

}  // namespace tamba::core::home
