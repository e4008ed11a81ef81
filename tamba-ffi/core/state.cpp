#include "tamba-ffi/core/state.hpp"

#include <utility>

#include "tamba-core/engine/client/live_ports.hpp"
#include "tamba-ffi/core/convert.hpp"

namespace tamba::ffi {

namespace client = core::client;

namespace {

client::ClientConfig client_config_of(CoreConfig c, core::rt::Sender<client::ClientEvent> events) {
  client::ClientConfig out(std::move(c.identity));
  out.db_path = std::move(c.store_path);
  out.server_url = std::move(c.server_url);
  out.device_name = std::move(c.device_name);
  out.device_kind = c.device_kind;
  out.app_version = std::move(c.app_version);
  out.desktop = c.daemon_program.has_value();
  out.convo_key = std::move(c.convo_key);
  if (c.convo_dir) out.convo_dir = std::move(*c.convo_dir);
  out.executor = core::rt::core_runtime().executor();
  out.forwards = std::make_shared<core::forward::ForwardTable>(
      [](std::vector<core::forward::ForwardInfo> list) { publish_event(forwards_event(list)); });
  client::LiveOptions live;
  live.description = core::server::DeviceDescription{std::move(c.mode), std::move(c.os_version),
                                                     out.app_version, std::move(c.edition), c.test};
  live.daemon_program = std::move(c.daemon_program);
  client::live_ports_fill(out, std::move(events), std::move(live));
  return out;
}

Result<ClientHandle> start_client(CoreConfig config, core::rt::Sender<client::ClientEvent> events) {
  auto cfg = client_config_of(std::move(config), events);
  return client::client_start(std::move(cfg), std::move(events));
}

}  // namespace

void EventSinkSlot::install(bridge::StreamSink sink) {
  std::optional<bridge::StreamSink> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(sink_, std::move(sink));
    repeats_ = RepeatFilter{};
  }
  // `old` goes here, outside the lock: its last copy closes that stream.
}

void EventSinkSlot::deliver(const UiCoreEvent& event) {
  std::optional<bridge::StreamSink> gone;
  std::lock_guard lk(mu_);
  if (!sink_ || !repeats_.admit(event)) return;
  if (!sink_->add(event)) gone = std::exchange(sink_, std::nullopt);
}

bool EventSinkSlot::has_sink() const {
  std::lock_guard lk(mu_);
  return sink_.has_value();
}

CoreState::CoreState() : sink_slot_(std::make_shared<EventSinkSlot>()), starter_(start_client) {
  (void)core::rt::core_runtime();  // a runtime that cannot be built fails here, at first use
}

CoreState& CoreState::get() {
  static auto* state = new CoreState();
  return *state;
}

void CoreState::set_starter(ClientStarter starter) {
  std::lock_guard lk(mu_);
  starter_ = starter ? std::move(starter) : ClientStarter(start_client);
}

std::optional<ClientHandle> core_client_handle() {
  auto& st = CoreState::get();
  std::lock_guard lk(st.mutex());
  return st.client();
}

core::rt::Executor core_runtime_handle() {
  (void)CoreState::get();
  return core::rt::core_runtime().executor();
}

void core_send(client::ClientMsg command) {
  if (auto c = core_client_handle()) c->send(std::move(command));
}

void publish_event(const UiCoreEvent& event) { CoreState::get().sink_slot()->deliver(event); }

ApiError err_core_not_started() { return ApiError{"not_ready", "core not started"}; }

}  // namespace tamba::ffi
