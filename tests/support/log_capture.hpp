// The core's log lines, kept for the tests that look for one. The log takes
// one sink per process and keeps it, so every test of a binary shares this
// capture; each test starts by forgetting the lines of those before it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::testing {

class LogCapture {
 public:
  // Installs the capture if nothing has, and forgets what was kept. False
  // when another sink took the log first: nothing would reach the capture.
  static bool start() {
    if (tamba::core::log::install_sink(&keep)) installed().store(true);
    std::lock_guard lk(mu());
    kept().clear();
    return installed().load();
  }

  // The lines kept since `start`.
  static std::vector<std::string> lines() {
    std::lock_guard lk(mu());
    return kept();
  }

  // How many of them hold every one of `parts`.
  static std::size_t count(std::initializer_list<std::string_view> parts) {
    std::lock_guard lk(mu());
    return static_cast<std::size_t>(std::count_if(kept().begin(), kept().end(), [&](auto& l) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return l.find(p) != std::string::npos; });
    }));
  }

  // The first of them that holds `text`; empty when none does.
  static std::string find(std::string_view text) {
    std::lock_guard lk(mu());
    for (const auto& l : kept())
      if (l.find(text) != std::string::npos) return l;
    return {};
  }

 private:
  static void keep(std::string_view line) noexcept {
    std::lock_guard lk(mu());
    kept().emplace_back(line);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& kept() {
    static std::vector<std::string> v;
    return v;
  }
  static std::atomic<bool>& installed() {
    static std::atomic<bool> b{false};
    return b;
  }
};

}  // namespace tamba::testing
