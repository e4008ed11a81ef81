// Primitives of a first meeting: the commitment to the initiator's keys and
// nonce, the tag proving the pairing token, the six-digit short
// authentication string and the proofs tying a SPAKE2 key to a handshake.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::crypto {

inline constexpr std::string_view kPairCommitLabel = "quorlet/pair-commit/v1";
inline constexpr std::string_view kPairTagLabel = "quorlet/pair-tag/v1";
inline constexpr std::string_view kSasLabel = "quorlet/sas/v2";
inline constexpr std::string_view kPairProofInitiatorLabel = "quorlet/pair-proof/initiator";
inline constexpr std::string_view kPairProofResponderLabel = "quorlet/pair-proof/responder";

using Nonce = std::array<std::uint8_t, 32>;
using Commitment = std::array<std::uint8_t, 32>;
using PairTag = std::array<std::uint8_t, 32>;

// A fresh pairing nonce from the operating system's random source.
Nonce random_bytes32();

// SHA-256 of the label, the nonce, the X25519 key and the Ed25519 key.
Commitment pair_commitment(std::span<const std::uint8_t, 32> nonce,
                           std::span<const std::uint8_t, 32> x25519_public,
                           std::span<const std::uint8_t, 32> ed25519_public);

// HMAC-SHA256 keyed by the pairing token over the label and the commitment.
PairTag pair_tag(std::span<const std::uint8_t> token, std::span<const std::uint8_t, 32> commitment);

// Six decimal digits, the same on both devices; the initiator's keys and
// nonce always come first.
std::string pair_sas_code(const PeerKeys& initiator_keys,
                          std::span<const std::uint8_t, 32> initiator_nonce,
                          const PeerKeys& responder_keys,
                          std::span<const std::uint8_t, 32> responder_nonce);

// HKDF-SHA256 of the SPAKE2 key salted by the handshake hash, one per role.
Secret32 pair_proof(const Secret32& spake_key, bool is_initiator,
                    std::span<const std::uint8_t, 32> handshake_hash);

}  // namespace tamba::crypto
