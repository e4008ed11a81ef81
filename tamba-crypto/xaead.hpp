// XChaCha20-Poly1305 with a 24-byte nonce: random nonces are safe for any
// number of messages under one key (the account's sync blob).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tamba-crypto/secret.hpp"

namespace tamba::crypto {

inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kXTagSize = 16;

// Seals in place: the plaintext is `buffer` but its last kXTagSize bytes,
// which receive the tag.
void xaead_seal_in_place(std::span<std::uint8_t> buffer, const Secret32& key,
                         std::span<const std::uint8_t, kXNonceSize> nonce,
                         std::span<const std::uint8_t> associated_data);

// Nothing when authentication fails.
std::optional<SecretBytes> xaead_open(const Secret32& key,
                                      std::span<const std::uint8_t, kXNonceSize> nonce,
                                      std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> associated_data);

}  // namespace tamba::crypto
