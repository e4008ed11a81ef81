// The descriptors of this process that a child it starts would inherit:
// above the standard streams and without close-on-exec, each as
// "N -> what it leads to".
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace tamba::testing {

inline std::set<std::string> inheritable_descriptors() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    const int fd = std::stoi(name);
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // The listing's own handle is gone by now.
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    std::error_code unreadable;
    out.insert(name + " -> " + std::filesystem::read_symlink(entry.path(), unreadable).string());
  }
  return out;
}

}  // namespace tamba::testing
