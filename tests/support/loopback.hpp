// Keys and connected loopback sockets for tests and benchmarks that run
// both ends of a secure channel themselves.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "tamba-core/net/secure/noise.hpp"

namespace tamba::testing {

// A key of 32 equal bytes; two different bytes give the two directions.
inline core::secure::noise::CipherKey fixed_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return core::secure::noise::CipherKey(k);
}

// Two connected TCP sockets on 127.0.0.1; with `no_delay`, Nagle's
// algorithm is off on both, as on a link's transport. `on` is an executor
// or an execution context.
template <class On>
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_pair(
    On&& on, bool no_delay = true) {
  using boost::asio::ip::tcp;
  tcp::acceptor acc(on, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(on);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  if (no_delay) {
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
  }
  return {std::move(a), std::move(b)};
}

}  // namespace tamba::testing
