#include "tamba-ffi/api/remote_env.hpp"

#include <mutex>

#include "tamba-ffi/api/remote_client.hpp"
#include "tamba-ffi/core/state.hpp"

namespace tamba::ffi {

namespace {

struct Slot {
  std::mutex mu;
  std::optional<RemoteEnv> env;
  bool installed = false;  // by hand (tests): no client is looked for
};
Slot& slot() {
  static auto* s = new Slot;  // outlives every task that may still read it
  return *s;
}

}  // namespace

std::optional<RemoteEnv> remote_env() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (!s.env && !s.installed) {
    // The first operation after core_events started the client builds it.
    if (auto client = core_client_handle()) {
      s.env = remote_env_of_client(std::move(*client), core_runtime_handle(), publish_event);
    }
  }
  return s.env;
}

void remote_env_install(std::optional<RemoteEnv> env) {
  auto& s = slot();
  std::optional<RemoteEnv> old;
  {
    std::lock_guard lk(s.mu);
    s.installed = env.has_value();
    old = std::exchange(s.env, std::move(env));
  }
}

}  // namespace tamba::ffi
