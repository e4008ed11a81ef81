// The relay path: the rendezvous client asks the service for a relay
// rendezvous, opens the WebSocket to the relay and runs the shared verdict
// over it. That client is injected here as one function.
#pragma once

#include <functional>

#include "tamba-core/net/dial/secure.hpp"

namespace tamba::core::dial {

inline constexpr auto kRelayDialLimit = std::chrono::seconds(25);

// The relay node a link goes through, as the service named it;
// `provisional` when the service only guessed it, so that asking which
// node suits both devices may move the link.
struct RelayNode {
  std::string relay;
  bool provisional = false;
};

// A link through a relay and the node it goes through.
struct RelayLink {
  secure::HandshakeOutcome link;
  RelayNode node;
};
using RelayOutcome = tamba::Result<RelayLink, DialFailure>;

// The rendezvous client's relay connect: token, POST "/v1/connect", the
// WebSocket to the assigned relay, then dial_secure over it.
using RelayConnect =
    std::function<rt::Task<RelayOutcome>(DialTarget target, secure::HandshakePayload greeting)>;

rt::Task<RelayOutcome> dial_relay(DialTarget target, secure::HandshakePayload greeting,
                                  RelayConnect connect, rt::Clock& clock = rt::system_clock());

// Turns a relay-connect failure into the user's text, or leaves it.
DialFailure dial_failure_text(DialFailure failure, std::string_view name);

std::string relay_timed_out_text(std::string_view name);
std::string relay_offline_text(std::string_view name);
std::string relay_unknown_pairing_text();

}  // namespace tamba::core::dial
