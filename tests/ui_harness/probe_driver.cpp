// A user interface process around the probe build of the library, for what
// only a fresh process shows:
//   quit N   starts N calls and returns from main while they are in flight,
//            so the bridge's pool threads post during the process's exit;
//   env      prints what init_app did to the backtrace setting: its value,
//            how many threads the process had when the library wrote it,
//            and whether a panic carries a backtrace (also after this
//            program changes the variable behind the library's back).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ui_harness/ui.hpp"

using namespace tamba::ui;

namespace {

constexpr const char* kVariable = "QUORLET_BACKTRACE";
// Operation ids of the probe build (the probe test lists them all).
constexpr std::int32_t autostart_enabled = 55, cli_status = 61, init_app = 99;
int g_setenv_threads = 0;  // most threads seen at a write of the variable

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

}  // namespace

// Sees the library's writes of the environment (exported, so the library
// binds to it).
extern "C" __attribute__((visibility("default"))) int setenv(const char* name, const char* value,
                                                             int overwrite) noexcept {
  using Real = int (*)(const char*, const char*, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setenv"));
  if (name != nullptr && std::strcmp(name, kVariable) == 0) {
    const int n = thread_count();
    if (n > g_setenv_threads) g_setenv_threads = n;
  }
  return real(name, value, overwrite);
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  static const Library* const lib = &loaded_library(probe_library_path());
  if (mode == "quit") {
    const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
    // Settle the pool first, so the calls below are really in flight.
    if (wait_one(lib->call(autostart_enabled, {})).empty()) return 3;
    for (int k = 0; k < calls; ++k) {
      const std::int64_t port = open_port();
      if (k % 3 == 0) close_port(port);
      lib->call_on(port, autostart_enabled, {});
    }
    return 0;
  }
  if (mode == "env") {
    if (wait_one(lib->call(init_app, {})) != Bytes{0}) return 3;
    const char* value = std::getenv(kVariable);
    std::printf("value=%s\n", value ? value : "(unset)");
    std::printf("threads=%d\n", g_setenv_threads);
    const auto backtrace = [] {
      Reply r(wait_one(lib->call(cli_status, {}) /* panics */));
      if (r.action() != 3) return "none";
      return r.str().find("\n\nStack backtrace:\n") != std::string::npos ? "yes" : "no";
    };
    std::printf("backtrace=%s\n", backtrace());
    static char off[] = "QUORLET_BACKTRACE=0";
    ::putenv(off);  // not through setenv: only the library's writes count
    std::printf("backtrace after a change=%s\n", backtrace());
    return 0;
  }
  return 2;
}
