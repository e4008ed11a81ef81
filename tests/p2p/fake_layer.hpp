// A QUIC layer that only records what it is asked, for the owner's rules.
#pragma once

#include <sodium.h>

#include <mutex>

#include "tamba-core/net/p2p/layer.hpp"

namespace tamba::core::p2p::testing {

// Accepting ends at once with null and every dial fails, so no link comes out of this endpoint;
// what it leaves behind is the state in its fields.
struct FakeEndpoint final : Endpoint {
  EndpointId ep_id{};
  std::vector<RelayConfig> inserted;
  rt::WatchSender<std::vector<OwnAddr>> own{std::vector<OwnAddr>{}};
  bool closed = false;
  int changes = 0;
  std::uint16_t port = 0;

  EndpointId id() const override { return ep_id; }
  rt::Task<> close() override {
    closed = true;
    // Receivers handed out by addrs() earlier belong to the sender replaced here. A call after
    // close subscribes to the new one and sees an empty list.
    own = rt::WatchSender<std::vector<OwnAddr>>(std::vector<OwnAddr>{});  // ends the watchers
    co_return;
  }
  void insert_relay(RelayConfig relay) override { inserted.push_back(std::move(relay)); }
  rt::WatchReceiver<std::vector<OwnAddr>> addrs() const override { return own.subscribe(); }
  rt::Task<std::unique_ptr<Incoming>> accept() override { co_return nullptr; }
  rt::Task<tamba::Result<std::shared_ptr<Connection>>> connect(PeerAddr, std::string) override {
    co_return tamba::Error("fake");
  }
  void network_changed() override { ++changes; }
  std::vector<boost::asio::ip::udp::endpoint> local_endpoints() const override {
    return {boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port)};
  }
};

struct FakeLayer final : QuicLayer {
  std::mutex mu;
  std::vector<EndpointConfig> configs;
  std::vector<std::shared_ptr<FakeEndpoint>> endpoints;
  bool fail = false;

  rt::Task<tamba::Result<std::shared_ptr<Endpoint>>> bind(EndpointConfig config) override {
    std::lock_guard lk(mu);
    // A refused bind returns before anything is recorded, so binds() counts only the ones that
    // succeeded.
    if (fail) co_return tamba::Error("bind refused");
    auto ep = std::make_shared<FakeEndpoint>();
    std::uint8_t sk[64];
    // The id is the Ed25519 public key made from the config's secret key as seed, so binding again
    // with the same key gives the same id.
    crypto_sign_seed_keypair(ep->ep_id.data(), sk, config.secret_key.data());
    sodium_memzero(sk, sizeof sk);
    // Taken before the push below: the first bind gets 40000, the second 40001. No socket is
    // opened.
    ep->port = static_cast<std::uint16_t>(40000 + endpoints.size());
    configs.push_back(std::move(config));
    endpoints.push_back(ep);
    co_return std::shared_ptr<Endpoint>(ep);
  }
  std::size_t binds() {
    std::lock_guard lk(mu);
    return configs.size();
  }
};

}  // namespace tamba::core::p2p::testing
