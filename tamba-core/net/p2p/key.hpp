// The endpoint's Ed25519 secret key seed, derived from the device identity
// so the endpoint id is stable for an installation yet differs from the
// identity's own key.
#pragma once

#include <string_view>

#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::core::p2p {

inline constexpr std::string_view kEndpointKeyLabel = "quorlet/quic-key/v1";

crypto::Secret32 p2p_secret_key(const crypto::SecretArray<64>& exported_identity) noexcept;

}  // namespace tamba::core::p2p
