/*
 * Builds the values of a first pairing from hashes and keyed hashes, each under its own label so
 * that a result made for one purpose does not pass for another. Nothing is kept between calls.
 * Both devices must feed in the same bytes in the same order to reach equal results.
 */
#include "tamba-crypto/pair.hpp"

#include <cstdio>

#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {

Nonce random_bytes32() {
  Nonce out;
  random_fill(out);
  return out;
}

Commitment pair_commitment(std::span<const std::uint8_t, 32> nonce,
                           std::span<const std::uint8_t, 32> x25519_public,
                           std::span<const std::uint8_t, 32> ed25519_public) {
  return sha256({as_bytes(kPairCommitLabel), nonce, x25519_public, ed25519_public});
}

PairTag pair_tag(std::span<const std::uint8_t> token,
                 std::span<const std::uint8_t, 32> commitment) {
  return hmac_sha256(token, {as_bytes(kPairTagLabel), commitment});
}

std::string pair_sas_code(const PeerKeys& initiator_keys,
                          std::span<const std::uint8_t, 32> initiator_nonce,
                          const PeerKeys& responder_keys,
                          std::span<const std::uint8_t, 32> responder_nonce) {
  const Digest digest =
      sha256({as_bytes(kSasLabel), initiator_keys.ed25519, initiator_keys.x25519, initiator_nonce,
              responder_keys.ed25519, responder_keys.x25519, responder_nonce});
  // The first four digest bytes form a big-endian number, so both devices agree whatever their
  // byte order. Bytes 00 0f 42 41 give 1000001, which modulo 1000000 is 1 and prints as "000001".
  const std::uint32_t value = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000u));
  return text;
}

Secret32 pair_proof(const Secret32& spake_key, bool is_initiator,
                    std::span<const std::uint8_t, 32> handshake_hash) {
  Secret32 out;
  // The label differs by role, so one side's proof sent back to it does not match the proof
  // expected from its peer.
  hkdf_sha256(handshake_hash, spake_key.span(),
              as_bytes(is_initiator ? kPairProofInitiatorLabel : kPairProofResponderLabel),
              out.span());
  return out;
}

}  // namespace tamba::crypto
