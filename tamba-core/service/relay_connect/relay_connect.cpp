/*
 * Gets from a service client to a frame transport on a relay node, and for dialing on to a secured
 * link. server_connect_call obtains the rendezvous and relay_meet_transport meets on it;
 * server_connect_rendezvous chains both and finishes with dial_secure. relay_open covers only the
 * meeting, for callers that already hold a rendezvous. Each step stops at the first failure, and
 * the outer functions convert the error to the type their caller reads.
 */
#include "tamba-core/service/relay_connect/relay_connect.hpp"

#include "tamba-core/net/dial/secure.hpp"
#include "tamba-core/service/relay_connect/ws_transport.hpp"
#include "tamba-core/service/relay_meet/relay_meet.hpp"

namespace tamba::core::relay_connect {

namespace json = boost::json;

rt::Task<server::ServerResult<service_records::Rendezvous>> server_connect_call(
    std::shared_ptr<server::ServerClient> client, std::string peer_id,
    std::optional<std::string> relay) {
  json::object body;
  body["peer_id"] = peer_id;
  // Exactly one of the two fields is sent: an absent relay means joining, while a present one is
  // passed on even when its text is empty.
  if (relay) {
    body["relay"] = *relay;
  } else {
    body["purpose"] = "join";
  }
  std::string method = "POST";
  std::string path = "/v1/connect";
  std::optional<json::value> value(std::move(body));
  auto calling = client->call(std::move(method), std::move(path), std::move(value));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::move(reply).error();
  auto rv = service_records::rendezvous_from_json_value(std::move(reply).value());
  if (!rv) co_return server::ServerError(std::move(rv).error());
  co_return std::move(rv).value();
}

rt::Task<server::ServerResult<std::unique_ptr<secure::FrameTransport>>> relay_meet_transport(
    std::shared_ptr<server::ServerClient> client, service_records::Rendezvous rv) {
  auto meeting = relay_meet::relay_meet_connect(std::move(client), std::move(rv));
  auto ws = co_await std::move(meeting);
  if (!ws) co_return std::move(ws).error();
  co_return ws_frame_transport(std::move(ws).value());
}

rt::Task<tamba::Result<std::unique_ptr<secure::FrameTransport>>> relay_open(
    std::shared_ptr<server::ServerClient> client, service_records::Rendezvous rv) {
  auto meeting = relay_meet_transport(std::move(client), std::move(rv));
  auto transport = co_await std::move(meeting);
  // Only the user text survives here; the service's code and status are dropped, unlike in
  // dial_failure_from.
  if (!transport) co_return tamba::Error(server::server_error_user_text(transport.error()));
  co_return std::move(transport).value();
}

dial::DialFailure dial_failure_from(const server::ServerError& error) {
  std::optional<dial::ServiceError> service;
  // Stays empty when the failure was not a reply from the service, so its presence tells the two
  // kinds apart.
  if (const auto* s = error.service()) service = dial::ServiceError{s->status, s->code, s->message};
  return dial::DialFailure{
      secure::HandshakeError(tamba::Error(server::server_error_user_text(error))), std::nullopt,
      std::move(service)};
}

rt::Task<dial::RelayOutcome> server_connect_rendezvous(dial::DialTarget target,
                                                       secure::HandshakePayload greeting,
                                                       std::shared_ptr<server::ServerClient> client,
                                                       std::string relay) {
  // Always engaged, so this path never sends the join purpose.
  std::optional<std::string> relay_text(std::move(relay));
  auto asking = server_connect_call(client, target.device_id, std::move(relay_text));
  auto rv = co_await std::move(asking);
  if (!rv) co_return dial_failure_from(rv.error());
  // The node must be copied out before the rendezvous is moved into the meeting on the next line.
  dial::RelayNode node{rv.value().relay, rv.value().relay_provisional};
  auto meeting = relay_meet_transport(client, std::move(rv).value());
  auto transport = co_await std::move(meeting);
  if (!transport) co_return dial_failure_from(transport.error());
  // The clock is borrowed from the client, which is why the client was copied into the calls above
  // and stays in this frame until dial_secure is done.
  auto& clock = client->clock();
  auto securing = dial::dial_secure(std::move(transport).value(), std::move(target),
                                    std::move(greeting), clock);
  auto linked = co_await std::move(securing);
  if (!linked) co_return std::move(linked).error();
  co_return dial::RelayLink{std::move(linked).value(), std::move(node)};
}

dial::RelayConnect relay_connect_for(std::shared_ptr<server::ServerClient> client,
                                     std::string relay) {
  // The closure keeps its own client and relay text and copies them into each call. It is not a
  // coroutine itself, so a started task does not depend on the closure staying alive, and the
  // closure can be called again for another dial.
  return [client = std::move(client), relay = std::move(relay)](
             dial::DialTarget target,
             secure::HandshakePayload greeting) -> rt::Task<dial::RelayOutcome> {
    return server_connect_rendezvous(std::move(target), std::move(greeting), client, relay);
  };
}

}  // namespace tamba::core::relay_connect
