#include "tamba-ffi/api/remote_env.hpp"

#include <mutex>

namespace tamba::ffi {

namespace {

struct Slot {
  std::mutex mu;
  std::optional<RemoteEnv> env;
};
Slot& slot() {
  static auto* s = new Slot;  // outlives every task that may still read it
  return *s;
}

}  // namespace

std::optional<RemoteEnv> remote_env() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  return s.env;
}

void remote_env_install(std::optional<RemoteEnv> env) {
  auto& s = slot();
  std::optional<RemoteEnv> old;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.env, std::move(env));
  }
}

ApiError api_not_ready() { return ApiError{"not_ready", "core not started"}; }

}  // namespace tamba::ffi
