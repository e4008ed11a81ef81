// The process-wide core state: one record behind one mutex holding the
// start configuration, the client once started and the slot of the core
// event stream. Every body that needs the client asks here:
//
//   if (auto client = core_client_handle()) client->send(msg::Recheck{});
//   return with_client([&](const ClientHandle& c) { return c.kept_bytes(); });
//
// Core tasks run on the two "tamba-core" workers of core::rt::core_runtime().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/engine/client/handle.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-ffi/bridge/ports.hpp"
#include "tamba-ffi/records/core_events.hpp"
#include "tamba-ffi/records/derive.hpp"

namespace tamba::ffi {

using core::client::ClientHandle;

// What the init operations store for core_events to start the client with.
struct CoreConfig {
  explicit CoreConfig(crypto::DeviceIdentity own) : identity(std::move(own)) {}

  std::string device_name;
  std::filesystem::path store_path;
  std::string mode;
  std::string os_version;
  std::string app_version;
  std::string edition;
  bool test = false;
  std::optional<std::string> server_url;
  std::optional<std::vector<std::uint8_t>> convo_key;  // exactly 32 bytes when present
  std::optional<std::string> convo_dir;
  std::optional<std::filesystem::path> daemon_program;
  crypto::DeviceIdentity identity;
  std::uint32_t device_kind = 2;
};

// Where the current core event stream lives; shared by the state and the
// forwarder. Holds at most one sink: installing one releases (and so ends)
// the one before. A server state or wake state equal to the one last
// posted on the same stream is not posted again.
class EventSinkSlot {
 public:
  void install(bridge::StreamSink sink);
  // Adds one event to the sink; when that fails (the user interface closed
  // the stream) the slot is emptied. Without a sink the event is dropped.
  void deliver(const UiCoreEvent& event);
  bool has_sink() const;

 private:
  mutable std::mutex mu_;
  std::optional<bridge::StreamSink> sink_;
  RepeatFilter repeats_;
};

// The client started from a stored configuration. Tests and the start-up
// operations replace it; the default opens the main store and spawns the
// actor on the core runtime.
using ClientStarter = std::function<Result<ClientHandle>(
    CoreConfig config, core::rt::Sender<core::client::ClientEvent> events)>;

class CoreState {
 public:
  // Built on first use, never destroyed: the client and its forwarder run
  // until the process exits.
  static CoreState& get();

  std::mutex& mutex() noexcept { return mu_; }

  // Under mutex(): the stored configuration, the client, the sink slot.
  std::optional<CoreConfig>& config() noexcept { return config_; }
  std::optional<ClientHandle>& client() noexcept { return client_; }
  const std::shared_ptr<EventSinkSlot>& sink_slot() const noexcept { return sink_slot_; }

  void set_starter(ClientStarter starter);
  const ClientStarter& starter() const noexcept { return starter_; }

 private:
  CoreState();

  std::mutex mu_;
  std::optional<CoreConfig> config_;
  std::optional<ClientHandle> client_;
  std::shared_ptr<EventSinkSlot> sink_slot_;
  ClientStarter starter_;
};

// A copy of the client handle, or nothing before core_events started it.
std::optional<ClientHandle> core_client_handle();

// The core runtime's executor; always available.
core::rt::Executor core_runtime_handle();

// Sends one command to the client; dropped when no client runs.
void core_send(core::client::ClientMsg command);

// Posts an event that the API layer raises itself (transfers, forwards,
// voice sessions) on the current core event stream; dropped without one.
void publish_event(const UiCoreEvent& event);

// Calls `fn` with the client; without one returns the result type's empty
// value (0, the empty text, the empty list, false) and `fn` never runs.
template <class F>
auto with_client(F&& fn) -> std::invoke_result_t<F, const ClientHandle&> {
  using R = std::invoke_result_t<F, const ClientHandle&>;
  auto client = core_client_handle();
  if (!client) {
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  return std::forward<F>(fn)(*client);
}

// The error of every operation that needs a running client.
ApiError err_core_not_started();

}  // namespace tamba::ffi
