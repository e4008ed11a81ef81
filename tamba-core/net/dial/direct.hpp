// The direct path: TCP to one of the computer's addresses, then the shared
// handshake and verdict.
#pragma once

#include "tamba-core/net/dial/secure.hpp"

namespace tamba::core::dial {

inline constexpr auto kDirectConnectLimit = std::chrono::milliseconds(1500);

rt::Task<DialOutcome> client_dial_addr(secure::SocketAddr addr, DialTarget target,
                                       secure::HandshakePayload greeting,
                                       rt::Clock& clock = rt::system_clock());

}  // namespace tamba::core::dial
