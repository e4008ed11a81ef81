/*
 * Starts and stops port forwards on top of the forward table. A start moves from refusals that
 * cost nothing, through the feature query, to binding loopback sockets. Only then does it enter
 * the forward in the table and spawn one listener task per socket, each holding the same counter
 * and id. Stopping goes through the table, which owns the task handles.
 */
#include "tamba-core/session/forward/start.hpp"

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::forward {

namespace {

constexpr std::string_view kTarget = "tamba_core::client::remote_flow";

}  // namespace

rt::Task<Result<ForwardInfo, calls::RemoteError>> forward_start(ForwardEnv env, rt::Executor ex,
                                                                std::string device_id,
                                                                std::uint16_t remote_port,
                                                                bool exact) {
  if (remote_port == 0) co_return calls::remote_err_bad_request("port 0");
  // A standing forward is reused without asking the computer again. If port 8080 already stands at
  // local port 49500, a plain start gets that row back, while an exact one is refused because
  // 49500 is not 8080.
  if (auto existing = env.table->find(device_id, remote_port)) {
    if (exact && existing->local_port != remote_port)
      co_return calls::remote_err_port_in_use(remote_port);
    co_return std::move(*existing);
  }
  // The coroutine can suspend here, so the table may change after the lookup above; a forward
  // entered meanwhile under the same key is replaced by the insert below.
  auto features = co_await calls::remote_features_query(env.sink, *env.clock, device_id);
  if (!features) co_return std::move(features).error();
  if (auto refused = calls::remote_feature_check(*features, "tunnel"))
    co_return std::move(*refused);

  auto v4 = door::door_listen_loopback(ex, door::LoopbackFamily::v4, remote_port);
  if (!v4) {
    if (exact) co_return calls::remote_err_port_in_use(remote_port);
    // Port 0 lets the system choose a free port, which is why the real number is read back from
    // the socket afterwards.
    v4 = door_listen_loopback(ex, door::LoopbackFamily::v4, 0);
    if (!v4) co_return calls::remote_err_local_io(v4.error().message());
  }
  boost::system::error_code ec;
  const auto at = v4->local_endpoint(ec);
  if (ec) co_return calls::remote_err_local_io(ec.message());
  const std::uint16_t local_port = at.port();
  std::vector<boost::asio::ip::tcp::acceptor> listeners;
  listeners.push_back(std::move(*v4));
  // Browsers may try ::1 for "localhost"; without it IPv4 alone serves.
  if (auto v6 = door_listen_loopback(ex, door::LoopbackFamily::v6, local_port)) {
    listeners.push_back(std::move(*v6));
  }

  std::string key = exact ? std::string() : env.table->web_key(device_id, remote_port);
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The entry must exist before the tasks are attached, since attach_task aborts a task whose id
  // it cannot find.
  const std::uint64_t id = env.table->insert(device_id, remote_port, local_port, key, counter);
  const ForwardTarget target{id, device_id, remote_port, door::DoorSettings{local_port, key},
                             counter};
  for (auto& l : listeners) {
    env.table->attach_task(
        id, rt::spawn_with_lang(ex, remote_listener_task(std::move(l), target, env)));
  }
  // Logged before device_id is moved into the result.
  log::info(kTarget, "proxy started",
            {{"device", device_id}, {"port", remote_port}, {"local_port", local_port}});
  ForwardInfo info;
  info.device_id = std::move(device_id);
  info.remote_port = remote_port;
  info.local_port = local_port;
  info.key = std::move(key);
  co_return info;
}

void remote_forward_stop(forward::ForwardTable& table, const std::string& device_id,
                         std::uint16_t remote_port) {
  if (table.stop(device_id, remote_port)) {
    log::info(kTarget, "proxy stopped", {{"device", device_id}, {"port", remote_port}});
  }
}

void remote_forwards_stop_device(forward::ForwardTable& table, const std::string& device_id) {
  (void)table.stop_device(device_id);
}

}  // namespace tamba::core::forward
