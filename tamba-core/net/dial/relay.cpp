#include "tamba-core/net/dial/relay.hpp"

#include <array>

#include "tamba-base/http_status.hpp"
#include "tamba-core/runtime/rt/select.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::dial {

std::string relay_timed_out_text(std::string_view name) {
  const std::string n(name);
  return i18n::i18n_current_lang() == i18n::Lang::zh
             ? "通过中继连接 " + n + " 超时"
             : "Connecting to " + n + " via relay timed out";
}
std::string relay_offline_text(std::string_view name) {
  const std::string n(name);
  return i18n::i18n_current_lang() == i18n::Lang::zh
             ? n + " 已离线，或尚未连接到中继服务器"
             : n + " is offline or not connected to the relay server yet";
}
std::string relay_unknown_pairing_text() {
  return std::string(
      i18n::i18n_pick("中继服务器还不知道这次配对。两台设备都连上它之后就会知道。",
                      "The relay server doesn't know about this pairing yet. It will once both "
                      "devices connect to it."));
}

DialFailure dial_failure_text(DialFailure failure, std::string_view name) {
  if (!failure.service) return failure;
  static constexpr std::array<std::string_view, 4> kAccess{
      "sign_in_required", "account_mismatch", "access_code_wrong", "access_code_required"};
  const auto& svc = *failure.service;
  for (auto c : kAccess)
    if (svc.code == c) return failure;
  if (svc.code == "offline") {
    failure.error = secure::HandshakeError(tamba::Error(relay_offline_text(name)));
  } else if (svc.http_status == http_status::kForbidden) {
    failure.error = secure::HandshakeError(tamba::Error(relay_unknown_pairing_text()));
  }
  return failure;
}

rt::Task<RelayOutcome> dial_relay(DialTarget target, secure::HandshakePayload greeting,
                                  RelayConnect connect, rt::Clock& clock) {
  const std::string name = target.name;
  auto connecting = connect(std::move(target), std::move(greeting));
  auto r = co_await rt::timeout(clock, kRelayDialLimit, std::move(connecting));
  if (!r)
    co_return DialFailure{secure::HandshakeError(tamba::Error(relay_timed_out_text(name))),
                          std::nullopt, std::nullopt};
  auto outcome = std::move(r).value();
  if (!outcome) co_return dial_failure_text(std::move(outcome).error(), name);
  co_return outcome;
}

}  // namespace tamba::core::dial
