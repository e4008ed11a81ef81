#include "tamba-core/net/p2p/layer.hpp"

#include "tamba-crypto/encoding.hpp"

namespace tamba::core::p2p {

std::string endpoint_id_text(const EndpointId& id) { return crypto::hex_encode(id); }

tamba::Result<EndpointId> endpoint_id_parse(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes || bytes->size() != 32) return tamba::Error("bad endpoint id");
  EndpointId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

}  // namespace tamba::core::p2p
