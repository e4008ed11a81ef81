/*
 * Creates, restores and exports a device's identity, signs with it, and checks the signatures of
 * peers. An identity holds two independent key pairs, Ed25519 for signing and X25519, and a signed
 * binding message ties the second to the first. Device ids and short fingerprints are both cut
 * from the SHA-256 digest of the Ed25519 key. Failures caused by input come back as CryptoError,
 * while a failed signing operation panics.
 */
#include "tamba-crypto/lib.hpp"

#include <cstring>

#include <sodium.h>

#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {

std::string_view crypto_error_text(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::BadKey:
      return "bad key material";
    case CryptoError::BadSignature:
      return "signature check failed";
    case CryptoError::Decrypt:
      return "decryption failed";
  }
  // Reached only by a value outside the enumeration, since each named case returns.
  return "bad key material";
}

tamba::Error to_error(CryptoError error) {
  return tamba::Error(std::string(crypto_error_text(error)));
}

DeviceIdentity::DeviceIdentity(std::span<const std::uint8_t, 32> seed,
                               std::span<const std::uint8_t, 32> x25519)
    : x25519_secret_(x25519) {
  sodium_ready();
  // The signing key and its public key both follow from the seed, so the seed is all that export
  // has to keep of them.
  crypto_sign_seed_keypair(ed25519_public_.data(), signing_key_.data(), seed.data());
}

// Derived from the secret on every call rather than stored, so callers that need it often should
// keep the result.
PublicKey DeviceIdentity::x25519_public() const noexcept {
  PublicKey out;
  crypto_scalarmult_base(out.data(), x25519_secret_.data());
  return out;
}

DeviceIdentity identity_generate() {
  SecretArray<64> fresh;
  random_fill(fresh.span());
  // The halves are used in the same order as in identity_from_bytes: seed first, then the X25519
  // secret.
  return DeviceIdentity(fresh.span().first<32>(), fresh.span().last<32>());
}

CryptoResult<DeviceIdentity> identity_from_bytes(std::span<const std::uint8_t> bytes) {
  // The fixed-size span below requires exactly 64 bytes, so the length must be checked before it
  // is built. Any 64 bytes are accepted as an identity.
  if (bytes.size() != 64) return CryptoError::BadKey;
  const std::span<const std::uint8_t, 64> fixed(bytes.data(), 64);
  return DeviceIdentity(fixed.first<32>(), fixed.last<32>());
}

SecretArray<64> identity_export(const DeviceIdentity& identity) {
  SecretArray<64> out;
  // libsodium keeps the seed in the first half of its signing key.
  std::memcpy(out.data(), identity.signing_key_.data(), 32);
  // Writes the layout that identity_from_bytes reads, so an exported identity can be restored to
  // the same keys.
  std::memcpy(out.data() + 32, identity.x25519_secret_.data(), 32);
  return out;
}

PeerKeys identity_public_keys(const DeviceIdentity& identity) {
  return PeerKeys{identity.ed25519_public(), identity.x25519_public()};
}

const Secret32& identity_x25519_secret(const DeviceIdentity& identity) {
  return identity.x25519_secret();
}

// Depends on the Ed25519 key alone; the X25519 key does not affect the id.
std::string identity_device_id(const DeviceIdentity& identity) {
  return key_fingerprint(identity.ed25519_public());
}

Signature identity_sign(const DeviceIdentity& identity, std::span<const std::uint8_t> message) {
  Signature sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                           identity.signing_key_.data()) != 0) {
    panic("signature operation failed");
  }
  return sig;
}

// The peer's counterpart is verify_binding, and both build the message with bind_message, so a
// change there affects signer and verifier alike.
Signature identity_sign_binding(const DeviceIdentity& identity) {
  const auto message = bind_message(identity.x25519_public());
  return identity_sign(identity, message);
}

std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key) {
  const Digest digest = sha256({public_key});
  // Ten bytes are 80 bits, which fill exactly 16 base32 characters with no leftover bits.
  return base32_encode(std::span(digest).first<10>());
}

std::string key_fingerprint_of(const PeerKeys& keys) { return key_fingerprint(keys.ed25519); }

std::string key_fingerprint_short(const PeerKeys& keys) {
  const Digest digest = sha256({keys.ed25519});
  // Six bytes give 12 digits, split into three groups: a1b2c3d4e5f6 becomes "a1b2 c3d4 e5f6".
  const std::string hex = hex_encode(std::span(digest).first<6>());
  return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4);
}

// The size 47 is the 15 characters of the label plus the 32 key bytes; a label of another length
// needs a new array size.
std::array<std::uint8_t, 47> bind_message(std::span<const std::uint8_t, 32> x25519_public) {
  std::array<std::uint8_t, 47> out;
  std::memcpy(out.data(), kBindLabel.data(), kBindLabel.size());
  std::memcpy(out.data() + kBindLabel.size(), x25519_public.data(), 32);
  return out;
}

// Checks lengths only. Whether the Ed25519 key is a usable point is decided later, in
// verify_signature.
CryptoResult<PeerKeys> peer_keys_from_slices(std::span<const std::uint8_t> ed25519,
                                             std::span<const std::uint8_t> x25519) {
  if (ed25519.size() != 32 || x25519.size() != 32) return CryptoError::BadKey;
  PeerKeys keys;
  std::memcpy(keys.ed25519.data(), ed25519.data(), 32);
  std::memcpy(keys.x25519.data(), x25519.data(), 32);
  return keys;
}

tamba::Result<void, CryptoError> verify_signature(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature) {
  sodium_ready();
  // The size test comes first because libsodium reads 32 bytes through the bare pointer.
  if (public_key.size() != 32 || crypto_core_ed25519_is_valid_point(public_key.data()) != 1) {
    return CryptoError::BadKey;
  }
  // libsodium takes no signature length and reads 64 bytes, so a shorter one must be turned away
  // here.
  if (signature.size() != 64) return CryptoError::BadSignature;
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) != 0) {
    return CryptoError::BadSignature;
  }
  return {};
}

tamba::Result<void, CryptoError> verify_with_peer_key(const PeerKeys& keys,
                                                      std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> signature) {
  return verify_signature(keys.ed25519, message, signature);
}

tamba::Result<void, CryptoError> verify_binding(const PeerKeys& keys,
                                                std::span<const std::uint8_t> signature) {
  // The message is rebuilt from the X25519 key in the peer's set, so a signature made for a
  // different X25519 key does not verify.
  const auto message = bind_message(keys.x25519);
  return verify_with_peer_key(keys, message, signature);
}

}  // namespace tamba::crypto
