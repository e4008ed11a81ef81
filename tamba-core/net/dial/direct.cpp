/*
 * Opens a TCP connection and hands it to dial_secure, whose outcome becomes the result.
 */
#include "tamba-core/net/dial/direct.hpp"

namespace tamba::core::dial {

rt::Task<DialOutcome> client_dial_addr(secure::SocketAddr addr, DialTarget target,
                                       secure::HandshakePayload greeting, rt::Clock& clock) {
  // The limit covers the TCP connect alone; a failure here returns before target and greeting are
  // used.
  auto tcp = co_await secure::tcp_connect_timeout(addr, kDirectConnectLimit);
  if (!tcp)
    co_return DialFailure{secure::HandshakeError(std::move(tcp).error()), std::nullopt,
                          std::nullopt};
  auto securing =
      dial_secure(std::move(tcp).value(), std::move(target), std::move(greeting), clock);
  co_return co_await std::move(securing);
}

}  // namespace tamba::core::dial
