// What the endpoint's owner needs of the QUIC layer: bind an endpoint from
// a key, relays and addresses; close it with a drain; accept and connect by
// endpoint id with an ALPN; one bidirectional byte stream per link; the
// endpoint's own addresses and each connection's paths as watches. The
// ngtcp2 layer implements it; tests of the owner's rules use a fake.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/net/p2p/types.hpp"
#include "tamba-core/runtime/rt/channel.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::core::p2p {

using EndpointId = std::array<std::uint8_t, 32>;  // Ed25519 public key

// Lower-case hex, 64 digits.
std::string endpoint_id_text(const EndpointId& id);
tamba::Result<EndpointId> endpoint_id_parse(std::string_view text);

// One of the endpoint's own addresses; relay addresses carry the URL.
struct OwnAddr {
  std::optional<boost::asio::ip::udp::endpoint> ip;
  std::string relay_url;
  bool operator==(const OwnAddr&) const = default;
};

// One path of a connection.
struct PathInfo {
  std::optional<boost::asio::ip::udp::endpoint> ip;  // empty: the relay path
  std::string relay_url;
  bool selected = false;
  bool operator==(const PathInfo&) const = default;
};

// How to reach a peer: its id, and the relay and addresses known for it.
struct PeerAddr {
  EndpointId id{};
  std::string relay_url;
  std::vector<boost::asio::ip::udp::endpoint> direct;
};

// Test hooks, part of the configuration (never read from the environment).
struct LayerHooks {
  bool relay_only = false;                    // never probe direct paths
  std::chrono::milliseconds direct_delay{0};  // hold direct probing back this long
  bool loopback_candidates = false;           // offer only loopback candidates
};

struct EndpointConfig {
  crypto::Secret32 secret_key;
  std::vector<std::string> alpns;
  std::vector<RelayConfig> relays;              // one per URL, in list order
  std::vector<std::vector<std::uint8_t>> pins;  // relay certificate digests
  std::optional<std::string> relay_proxy;       // "http://[user:pass@]host:port"
  std::vector<LocalBindAddr> bind;              // empty: all interfaces
  LayerHooks hooks;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Returns once the bytes are queued; they stay until acknowledged.
  virtual rt::Task<tamba::Result<void>> write(std::span<const std::uint8_t> bytes) = 0;
  virtual tamba::Result<void> finish() = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Some bytes, or 0 at the end of the stream. Cancelling loses nothing.
  virtual rt::Task<tamba::Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual EndpointId remote_id() const = 0;
  virtual std::string alpn() const = 0;
  virtual rt::WatchReceiver<std::vector<PathInfo>> paths() const = 0;
  virtual rt::Task<tamba::Result<BiStream>> open_bi() = 0;
  virtual rt::Task<tamba::Result<BiStream>> accept_bi() = 0;
  virtual void close() = 0;
};

// A connection attempt made by a peer, before its handshake completes.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual rt::Task<tamba::Result<std::shared_ptr<Connection>>> complete() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual EndpointId id() const = 0;
  // Graceful: waits until the connections drained or the drain timeout.
  virtual rt::Task<> close() = 0;
  virtual void insert_relay(RelayConfig relay) = 0;
  virtual rt::WatchReceiver<std::vector<OwnAddr>> addrs() const = 0;
  // The next attempt, or nothing once the endpoint is closed.
  virtual rt::Task<std::unique_ptr<Incoming>> accept() = 0;
  virtual rt::Task<tamba::Result<std::shared_ptr<Connection>>> connect(PeerAddr peer,
                                                                       std::string alpn) = 0;
  // Re-examine interfaces and probe paths again; no rebuild.
  virtual void network_changed() = 0;
  // Local UDP sockets, for tests that check they were kept.
  virtual std::vector<boost::asio::ip::udp::endpoint> local_endpoints() const = 0;
};

class QuicLayer {
 public:
  virtual ~QuicLayer() = default;
  virtual rt::Task<tamba::Result<std::shared_ptr<Endpoint>>> bind(EndpointConfig config) = 0;
};

}  // namespace tamba::core::p2p

namespace tamba::core::p2p {
// The ngtcp2 layer.
std::shared_ptr<QuicLayer> default_quic_layer();
}  // namespace tamba::core::p2p
