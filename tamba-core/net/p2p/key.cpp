#include "tamba-core/net/p2p/key.hpp"

#include "tamba-crypto/primitives.hpp"

namespace tamba::core::p2p {

static_assert(kEndpointKeyLabel.size() == 19);

crypto::Secret32 p2p_secret_key(const crypto::SecretArray<64>& exported_identity) noexcept {
  // 64 key bytes are exactly one SHA-256 block: HMAC uses them as they are.
  auto digest =
      crypto::hmac_sha256(exported_identity.span(), {crypto::as_bytes(kEndpointKeyLabel)});
  crypto::Secret32 out{std::span<const std::uint8_t, 32>(digest)};
  sodium_memzero(digest.data(), digest.size());
  return out;
}

}  // namespace tamba::core::p2p
