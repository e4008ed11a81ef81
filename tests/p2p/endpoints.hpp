// What the QUIC layer tests share: a runtime, the ngtcp2 layer, endpoints
// closed at the end of each test, accepting one link, and waiting for a
// route word.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tamba-core/net/p2p/connect.hpp"
#include "tamba-core/net/p2p/key.hpp"
#include "tamba-core/net/p2p/link_record.hpp"
#include "tamba-core/net/p2p/tasks.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::core::p2p::test {

struct EndpointTest : ::testing::Test {
  rt::Runtime runtime{2, "quic-test"};
  std::shared_ptr<QuicLayer> layer = default_quic_layer();
  std::vector<std::shared_ptr<Endpoint>> endpoints;

  template <class T>
  T run(rt::Task<T> t) {
    return rt::block_on(runtime.executor(), std::move(t));
  }
  // A fresh key on 127.0.0.1.
  static EndpointConfig loopback_config() {
    EndpointConfig cfg;
    cfg.secret_key =
        p2p_secret_key(tamba::crypto::identity_export(tamba::crypto::identity_generate()));
    cfg.alpns = {std::string(kAlpn)};
    cfg.bind = {LocalBindAddr{
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), 8}};
    return cfg;
  }
  // A fresh key bound to each of `addrs`.
  static EndpointConfig config_on(std::initializer_list<const char*> addrs) {
    auto cfg = loopback_config();
    cfg.bind.clear();
    for (const char* a : addrs)
      cfg.bind.push_back(
          LocalBindAddr{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(a), 0), 8});
    return cfg;
  }
  std::shared_ptr<Endpoint> bind(EndpointConfig cfg = loopback_config()) {
    auto ep = run(layer->bind(std::move(cfg)));
    EXPECT_TRUE(ep.ok()) << (ep ? "" : ep.error().message());
    endpoints.push_back(*ep);
    return *ep;
  }
  void TearDown() override {
    for (auto& ep : endpoints) run(ep->close());
  }
};

// Whether this machine gives a UDP socket on ::1.
inline bool has_ipv6_loopback() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v6(), ec);
  if (!ec) s.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Waits (real time) until a connection's route word is `want`; the time it took.
inline std::optional<std::chrono::steady_clock::duration> route_becomes(
    const rt::WatchReceiver<std::vector<PathInfo>>& paths, std::string_view want,
    std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (p2p_route_kind(paths.get()) == want) return std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

inline rt::Task<std::optional<AcceptedLink>> accept_one(std::shared_ptr<Endpoint> ep) {
  auto in = co_await ep->accept();
  if (!in) co_return std::nullopt;
  co_return co_await p2p_accept(std::move(in));
}

}  // namespace tamba::core::p2p::test
