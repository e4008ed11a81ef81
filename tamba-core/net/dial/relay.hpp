// The relay path: the rendezvous client asks the service for a relay
// rendezvous, opens the WebSocket to the relay and runs the shared verdict
// over it. That client is injected here as one function.
#pragma once

#include <functional>

#include "tamba-core/net/dial/secure.hpp"

namespace tamba::core::dial {

inline constexpr auto kRelayDialLimit = std::chrono::seconds(25);

// The rendezvous client's relay connect: token, POST "/v1/connect", the
// WebSocket to the assigned relay, then dial_secure over it.
using RelayConnect =
    std::function<rt::Task<DialOutcome>(DialTarget target, HandshakePayload greeting)>;

rt::Task<DialOutcome> dial_relay(DialTarget target, HandshakePayload greeting, RelayConnect connect,
                                 rt::Clock& clock = rt::system_clock());

// Turns a relay-connect failure into the user's text, or leaves it.
DialFailure dial_failure_text(DialFailure failure, std::string_view name);

std::string relay_timed_out_text(std::string_view name);
std::string relay_offline_text(std::string_view name);
std::string relay_unknown_pairing_text();

}  // namespace tamba::core::dial
