// The process's one QUIC endpoint and its life: the key it is given, the
// relay list it was built with, the addresses it is bound to, when it is
// rebuilt, and the tasks that run beside it (address publisher, accept
// loop, network watch). Every change happens under one asynchronous mutex;
// dialers only clone the endpoint handle under it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tamba-core/net/p2p/async_mutex.hpp"
#include "tamba-core/net/p2p/layer.hpp"
#include "tamba-core/net/p2p/link_record.hpp"
#include "tamba-core/net/p2p/types.hpp"
#include "tamba-core/net/p2p/usable.hpp"
#include "tamba-core/net/proxy/proxy.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-crypto/lib.hpp"

namespace tamba::core::p2p {

class P2pState;
rt::Task<> p2p_network_watch(std::weak_ptr<P2pState> state);

inline constexpr auto kNetworkWatchPace = std::chrono::seconds(10);
inline constexpr std::size_t kIncomingCapacity = 16;

// What the state runs on; tests replace each piece.
struct P2pOptions {
  std::shared_ptr<QuicLayer> layer;  // default: the ngtcp2 layer
  IfaceSource ifaces = system_ifaces;
  rt::Clock* clock = nullptr;                // default: the system clock
  std::optional<proxy::ProxyEnv> proxy_env;  // default: the process environment
  LayerHooks hooks;
};

class P2pState {
 public:
  // Derives the endpoint key once; nothing is bound until the first ensure.
  static std::shared_ptr<P2pState> create(const crypto::DeviceIdentity& identity,
                                          bool watch_network,
                                          std::optional<rt::BoundedSender<AcceptedLink>> incoming,
                                          P2pOptions options = {});
  ~P2pState();

  bool watch_network() const noexcept { return watch_network_; }
  rt::WatchReceiver<P2pAddrInfo> address_watch() const { return addr_watch_->subscribe(); }
  rt::Clock& clock() const noexcept { return *clock_; }

  // Fields below are guarded by `mutex`.
  AsyncMutex mutex;
  std::shared_ptr<Endpoint> endpoint;
  std::vector<RelayEntry> relays;
  std::vector<LocalBindAddr> bound;
  std::vector<rt::JoinHandle<void>> tasks;  // end with the endpoint
  std::uint64_t binds = 0;                  // successful binds, for tests

 private:
  P2pState() = default;
  friend rt::Task<tamba::Result<void>> p2p_endpoint_bind(std::shared_ptr<P2pState> state);
  friend rt::Task<> p2p_endpoint_ensure(std::shared_ptr<P2pState> state,
                                        std::vector<RelayEntry> relays);
  friend std::vector<LocalBindAddr> p2p_usable_addrs(const P2pState& state);
  friend rt::Task<> p2p_network_watch(std::weak_ptr<P2pState> state);

  crypto::Secret32 secret_;
  bool watch_network_ = false;
  std::optional<rt::BoundedSender<AcceptedLink>> incoming_;
  std::shared_ptr<const rt::WatchSender<P2pAddrInfo>> addr_watch_ =
      std::make_shared<const rt::WatchSender<P2pAddrInfo>>(P2pAddrInfo{});
  P2pOptions options_;
  rt::Clock* clock_ = nullptr;
  std::mutex watch_mu_;  // short-held, for the watch handle alone
  std::optional<rt::JoinHandle<void>> network_watch_;
};

// Makes sure an endpoint runs with this relay list: a ticket-only change
// updates the running endpoint in place, any other change rebuilds it. A
// failed build is logged and leaves no endpoint.
rt::Task<> p2p_endpoint_ensure(std::shared_ptr<P2pState> state, std::vector<RelayEntry> relays);

// Closes the running endpoint and binds a new one. Call with the mutex held.
rt::Task<tamba::Result<void>> p2p_endpoint_bind(std::shared_ptr<P2pState> state);

std::vector<LocalBindAddr> p2p_usable_addrs(const P2pState& state);

// The running endpoint, cloned under the mutex; nothing before the first
// successful build.
rt::Task<std::shared_ptr<Endpoint>> p2p_endpoint_handle(std::shared_ptr<P2pState> state);

// Closes the endpoint (graceful drain) and ends its tasks; the next ensure
// builds a new one.
rt::Task<> p2p_endpoint_close(std::shared_ptr<P2pState> state);

// The platform saw a network change: the endpoint probes its paths again.
rt::Task<> p2p_network_changed(std::shared_ptr<P2pState> state);

}  // namespace tamba::core::p2p
