/*
 * Supplies a default QUIC layer whose bind always fails with an error, so no endpoint ever comes
 * from it.
 */
#include "tamba-core/p2p/layer.hpp"

namespace tamba::core::p2p {
namespace {
class NoLayer final : public QuicLayer {
 public:
  rt::Task<tamba::Result<std::shared_ptr<Endpoint>>> bind(EndpointConfig) override {
    co_return tamba::Error("no QUIC layer");
  }
};
}  // namespace

std::shared_ptr<QuicLayer> default_quic_layer() { return std::make_shared<NoLayer>(); }

}  // namespace tamba::core::p2p
