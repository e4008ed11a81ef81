#include "tamba-core/engine/background/background.hpp"

#include "tamba-core/net/secure/unpair.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/control/control.hpp"

namespace tamba::core::background {

namespace {
namespace json = boost::json;
constexpr std::string_view kTarget = "tamba_core::background";

json::value peer_body(const std::string& device_id) {
  json::object body;
  body["peer_id"] = device_id;
  return json::value(std::move(body));
}
}  // namespace

rt::Task<> pairing_registration_task(std::shared_ptr<server::ServerClient> service,
                                     std::string device_id) {
  auto token = co_await service->ensure_token();
  if (!token) co_return;
  (void)co_await service->call("POST", "/v1/pairings", peer_body(device_id));
}

rt::Task<> pairings_registration_task(std::shared_ptr<server::ServerClient> service,
                                      std::vector<std::string> device_ids) {
  for (auto& id : device_ids) co_await pairing_registration_task(service, std::move(id));
}

json::object unpair_notice_body(const crypto::DeviceIdentity& identity, std::string_view device_id,
                                std::uint64_t ts) {
  json::object body;
  body["peer_id"] = device_id;
  body["proof"] = secure::unpair_proof(identity, device_id, ts);
  body["ts"] = ts;
  return body;
}

rt::Task<> unpair_notice_task(std::shared_ptr<server::ServerClient> service,
                              crypto::DeviceIdentity identity, std::string device_id) {
  auto token = co_await service->ensure_token();
  if (!token) {
    log::info(kTarget, "unpair failed: " + token.error().describe());
    co_return;
  }
  auto body = unpair_notice_body(identity, device_id, service->clock().now_ms());
  auto out = co_await service->call("DELETE", "/v1/pairings", json::value(std::move(body)));
  if (!out) log::info(kTarget, "unpair failed: " + out.error().describe());
}

rt::Task<> direct_notice_task(std::vector<secure::SocketAddr> addrs, secure::ComputerKey computer,
                              crypto::DeviceIdentity identity, secure::HandshakePayload greeting,
                              tamba::proto::v1::Envelope envelope, rt::Clock& clock) {
  (void)co_await rt::timeout(
      clock, kDirectNoticeLimit,
      secure::secure_connect_addrs(std::move(addrs), std::move(identity), std::move(greeting),
                                   std::move(computer), std::move(envelope)));
}

rt::Task<> push_token_task(std::shared_ptr<server::ServerClient> service, std::string provider,
                           std::string token) {
  auto held = co_await service->ensure_token();
  if (!held) {
    log::info(kTarget, "push token registration failed: " + held.error().describe());
    co_return;
  }
  json::object body;
  body["provider"] = provider;
  body["token"] = token;
  auto out = co_await service->call("POST", "/v1/push/token", json::value(std::move(body)));
  if (!out) log::info(kTarget, "push token registration failed: " + out.error().describe());
}

rt::Task<std::vector<boost::asio::ip::address_v4>> lan_sweep_task(
    std::vector<boost::asio::ip::address_v4> candidates, std::uint16_t port,
    lan_sweep::SweepOptions options) {
  lan_sweep::SweepPlan plan;
  plan.targets = std::move(candidates);
  plan.port = port;
  auto found = co_await lan_sweep::lan_sweep_run(std::move(plan), options);
  co_return found;
}

rt::Task<LinkCheckDue> link_check_timer(std::string device_id, std::uint64_t value,
                                        rt::Clock& clock) {
  co_await clock.sleep_for(kLinkCheckDelay);
  co_return LinkCheckDue{std::move(device_id), value};
}

rt::Task<> control_forward_task(std::shared_ptr<server::ServerClient> service,
                                std::function<bool(control::ControlEvent)> forward,
                                ControlConnection connection) {
  auto channel = rt::bounded_channel<control::ControlEvent>(kControlCapacity);
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn_with_lang(ex, connection(std::move(service), std::move(tx)));
  struct Stop {
    rt::JoinHandle<void>& task;
    ~Stop() { task.abort(); }
  } stop{task};
  for (;;) {
    auto msg = co_await rx.recv();
    if (!msg) co_return;
    if (!forward(std::move(*msg))) co_return;
  }
}

}  // namespace tamba::core::background
