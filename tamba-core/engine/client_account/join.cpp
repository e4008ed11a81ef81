#include "tamba-core/engine/client_account/join.hpp"

#include "tamba-core/net/addrs/addrs.hpp"
#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/net/dial/direct.hpp"
#include "tamba-core/net/dial/secure.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/relay_connect/relay_connect.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::client_account {
namespace {

namespace dial = core::dial;
constexpr std::string_view kTarget = "tamba_core::client_account::join";

using Reached = std::pair<dial::DialOutcome, std::string>;  // and the address that worked

Reached failed(const server::ServerError& e) {
  return {dial::DialOutcome(core::relay_connect::dial_failure_from(e)), std::string()};
}

// The computer's address first, then the relay node the service names.
rt::Task<Reached> reach(Client c, dial::DialTarget target, core::secure::HandshakePayload greeting,
                        std::string last_addr) {
  auto& clock = c->clock();
  std::vector<std::string> manual;
  if (!last_addr.empty()) manual.push_back(last_addr);
  auto resolving = core::addrs::addrs_try_manual(std::move(manual), {});
  auto candidates = co_await std::move(resolving);
  for (const auto& ep : candidates) {
    core::secure::SocketAddr addr{ep.address(), ep.port()};
    auto dialing = dial::client_dial_addr(addr, target, greeting, clock);
    auto out = co_await std::move(dialing);
    if (out) co_return std::make_pair(std::move(out), addr.to_string());
    log::info(kTarget, "joining: the direct address failed", {{"error", out.error().text()}});
  }
  std::optional<std::string> join;  // no relay text: the purpose "join"
  auto asking = core::relay_connect::server_connect_call(c, target.device_id, std::move(join));
  auto rv = co_await std::move(asking);
  if (!rv) co_return failed(rv.error());
  auto meeting = core::relay_connect::relay_meet_transport(c, std::move(rv).value());
  auto transport = co_await std::move(meeting);
  if (!transport) co_return failed(transport.error());
  auto securing = dial::dial_secure(std::move(transport).value(), std::move(target),
                                    std::move(greeting), clock);
  auto out = co_await std::move(securing);
  co_return std::make_pair(std::move(out), std::string());
}

}  // namespace

std::string cannot_reach_text() {
  return std::string(i18n::i18n_pick("连不上这台电脑", "Can't reach this computer"));
}

core::secure::HandshakePayload join_greeting(std::string device_name, std::int32_t device_kind,
                                             const proto::v1::Voucher& voucher) {
  core::secure::HandshakePayload p;
  p.device_name = std::move(device_name);
  p.device_kind = device_kind;
  p.app_version = std::string(dial::kAppVersion);
  p.voucher = proto::Bytes::copy(proto::encode_voucher(voucher));
  return p;
}

rt::Task<> task_connect_and_sync(Client c, crypto::DeviceIdentity identity,
                                 core::secure::HandshakePayload greeting, JoinTarget target,
                                 ResultSender out) {
  AccountResult r;
  r.kind = AccountResultKind::joined;
  r.device_id = target.device_id;
  dial::DialTarget dial_target{target.device_id, target.name, std::move(identity),
                               core::secure::HandshakeMode::Connect,
                               core::secure::ComputerKey{target.keys.x25519, target.keys.ed25519}};
  auto reaching = reach(c, std::move(dial_target), std::move(greeting), target.last_addr);
  auto reached = co_await std::move(reaching);
  auto& outcome = reached.first;
  if (!outcome) {
    log::warn(kTarget, "joining a computer failed", {{"error", outcome.error().text()}});
    r.error = AccountError{"unreachable", cannot_reach_text()};
    out.send(std::move(r));
    co_return;
  }
  const auto& said = outcome->peer_payload;
  const auto now = static_cast<std::int64_t>(c->clock().now_ms());
  r.peer = core::store::PeerRow{target.device_id,
                                said.device_name.empty() ? target.name : said.device_name,
                                said.device_kind != 0 ? said.device_kind : 1,
                                outcome->peer,
                                now,
                                now,
                                reached.second};
  r.route =
      std::string(reached.second.empty() ? core::addrs::route::kRelay : core::addrs::route::kLan);
  r.link = std::make_shared<core::secure::HandshakeOutcome>(std::move(outcome).value());
  out.send(std::move(r));
}

}  // namespace tamba::core::client_account
