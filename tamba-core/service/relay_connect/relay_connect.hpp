// The relay connect of the rendezvous client: ask the service for a relay
// rendezvous with a computer, meet on the relay node it names, and run the
// link handshake and the computer's verdict over that WebSocket. The dial
// and pairing areas get these as injected functions, so they never depend
// on the service client.
#pragma once

#include <memory>
#include <string>

#include "tamba-core/net/dial/relay.hpp"
#include "tamba-core/service/server/client.hpp"
#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::relay_connect {

// POST "/v1/connect" {peer_id, relay} (the link dialer) or {peer_id,
// purpose: "join"} (joining by voucher), read as a Rendezvous.
rt::Task<server::ServerResult<service_records::Rendezvous>> server_connect_call(
    std::shared_ptr<server::ServerClient> client, std::string peer_id,
    std::optional<std::string> relay);

// The frame transport on the relay node of a rendezvous.
rt::Task<server::ServerResult<std::unique_ptr<secure::FrameTransport>>> relay_meet_transport(
    std::shared_ptr<server::ServerClient> client, service_records::Rendezvous rv);

// The same for the pairing driver, which reads a failure by its text.
rt::Task<tamba::Result<std::unique_ptr<secure::FrameTransport>>> relay_open(
    std::shared_ptr<server::ServerClient> client, service_records::Rendezvous rv);

// Token, connect call, meeting and dial_secure; the dial outcome unchanged
// with the node the rendezvous named, a service failure as a failure that
// keeps its code and status.
rt::Task<dial::RelayOutcome> server_connect_rendezvous(dial::DialTarget target,
                                                       secure::HandshakePayload greeting,
                                                       std::shared_ptr<server::ServerClient> client,
                                                       std::string relay);

// The same as the relay dial's injected connect, `relay` being the caller's
// relay text for the service.
dial::RelayConnect relay_connect_for(std::shared_ptr<server::ServerClient> client,
                                     std::string relay);

// A service failure as a dial failure: the service error kept for
// dial_failure_text, its user text as the error.
dial::DialFailure dial_failure_from(const server::ServerError& error);

}  // namespace tamba::core::relay_connect
