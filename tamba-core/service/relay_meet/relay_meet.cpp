/*
 * Works out how a relay node is addressed and verified, then opens the WebSocket there.
 * relay_meet_plan decides from the rendezvous alone, without network traffic, so a refused address
 * fails before anything is sent. relay_meet_connect completes the URL with the service token where
 * the plan asks for it, chooses the TLS settings, opens the connection under a time limit and sets
 * its message limits.
 */
#include "tamba-core/service/relay_meet/relay_meet.hpp"

#include <boost/beast/websocket.hpp>

#include "tamba-base/percent.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/control/control_ws.hpp"
#include "tamba-core/service/server/address.hpp"

namespace tamba::core::relay_meet {
namespace {

constexpr std::string_view kTarget = "tamba_core::server::relay_meet";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The read limit is the same constant that the frame transport checks before writing, so both
// directions agree on the largest message.
void relay_buffers(core::proxy::WsConnection& conn) {
  std::visit(
      [](auto& ws) {
        ws->read_message_max(kRelayMessageMax);
        ws->write_buffer_bytes(kRelayWriteBuffer);
        ws->binary(true);
      },
      conn.ws);
}

}  // namespace

// The order of the cases matters: a certificate in the rendezvous wins even when the node has the
// service's own address, so a pinned node is never sent the service token.
tamba::Result<RelayMeetPlan> relay_meet_plan(const server::ServerClient& client,
                                             const service_records::Rendezvous& rv) {
  const std::string token = percent_encode_component(rv.token);
  RelayMeetPlan plan;
  if (!rv.relay_cert.empty()) {
    if (!starts_with(rv.relay, "wss://"))
      return tamba::Error("refusing an unencrypted relay node: " + rv.relay);
    plan.url =
        rv.relay + "?token=" + token + "&from=" + crypto::identity_device_id(client.identity());
    plan.pin = rv.relay_cert;
    return plan;
  }
  if (server::same_address_normalized(rv.relay, client.base())) {
    // "auth=" stays open at the end because the caller appends the token directly, followed by
    // access_query, which brings its own "&".
    plan.url = rv.relay + "?token=" + token + "&auth=";
    plan.needs_service_token = true;
    return plan;
  }
  if (!starts_with(rv.relay, "wss://"))
    return tamba::Error("refusing an unencrypted relay on another server: " + rv.relay);
  plan.url = rv.relay + "?token=" + token;
  return plan;
}

rt::Task<server::ServerResult<core::proxy::WsConnection>> relay_meet_connect(
    std::shared_ptr<server::ServerClient> client, service_records::Rendezvous rv) {
  auto plan = relay_meet_plan(*client, rv);
  if (!plan) co_return server::ServerError(std::move(plan).error());
  std::string url = std::move(plan->url);
  if (plan->needs_service_token) {
    auto token = co_await client->ensure_token();
    if (!token) co_return std::move(token).error();
    url += *token;
    url += client->access_query();
  }
  std::optional<crypto::TlsConfig> tls;
  if (plan->pin) {
    log::info(kTarget, "meeting on a relay node",
              {{"relay", server::redact_query_secrets(rv.relay)}});
    auto pinned = crypto::pinned_tls_config(*plan->pin);
    if (!pinned) co_return server::ServerError(std::move(pinned).error());
    tls = std::move(pinned).value();
  } else if (starts_with(url, "wss://")) {
    // The service's own node, or one with a public certificate.
    auto config = control::service_tls_config(client->trusted_roots_pem());
    if (!config) co_return server::ServerError(std::move(config).error());
    tls = std::move(config).value();
  }
  auto open = control::ws_open(std::move(url), std::move(tls));
  // The eight seconds cover opening the WebSocket, not the token request made before it.
  auto opened = co_await rt::timeout(client->clock(), kRelayMeetLimit, std::move(open));
  if (!opened) co_return server::ServerError::text("relay connect timed out");
  if (!*opened) {
    auto& error = opened->error();
    if (auto* refused = std::get_if<control::UpgradeRefused>(&error))
      co_return control::upgrade_refusal_error(*refused);
    co_return server::ServerError(std::get<tamba::Error>(error));
  }
  auto conn = std::move(*opened).value();
  relay_buffers(conn);
  co_return std::move(conn);
}

}  // namespace tamba::core::relay_meet
