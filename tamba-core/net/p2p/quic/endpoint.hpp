// The ngtcp2 QUIC layer: one UDP socket per bound address, a table of
// connections by connection id, and tasks for datagrams in and timers. Every
// protocol step of the endpoint's connections runs under the endpoint's one
// lock, whichever task or caller makes it, so ngtcp2 sees one thread at a
// time.
#pragma once

#include <memory>

#include "tamba-core/net/p2p/layer.hpp"

namespace tamba::core::p2p::quic {

class NgtcpLayer final : public QuicLayer {
 public:
  rt::Task<tamba::Result<std::shared_ptr<Endpoint>>> bind(EndpointConfig config) override;
};

}  // namespace tamba::core::p2p::quic
