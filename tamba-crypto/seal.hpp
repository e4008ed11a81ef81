// Sealed boxes: a byte string encrypted to a device's X25519 public key so
// that only that device can read it. Layout: 0x01, the sender's ephemeral
// X25519 public key (32), ChaCha20-Poly1305 ciphertext, tag (16).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::crypto {

inline constexpr std::string_view kSealLabel = "quorlet/seal/v1";
inline constexpr std::uint8_t kSealVersion = 0x01;
inline constexpr std::size_t kSealOverhead = 1 + 32 + 16;

// BadKey when the recipient key is of small order: every such box would be
// readable by anyone.
CryptoResult<std::vector<std::uint8_t>> sealed_seal(
    std::span<const std::uint8_t, 32> recipient_x25519_public,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data);

// The plaintext, or Decrypt for any fault (short box, other version, other
// recipient, changed bytes, other associated data).
CryptoResult<SecretBytes> sealed_open(const Secret32& own_x25519_secret,
                                      std::span<const std::uint8_t> box,
                                      std::span<const std::uint8_t> associated_data);

// HKDF-SHA256: salt ephemeral || recipient public key, the shared secret as
// input, info "quorlet/seal/v1".
Secret32 seal_key(const Secret32& shared_secret, std::span<const std::uint8_t, 32> ephemeral_public,
                  std::span<const std::uint8_t, 32> recipient_public);

}  // namespace tamba::crypto
