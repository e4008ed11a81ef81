/*
 * Encrypts a byte string to an X25519 public key and opens it again. Sealing makes a one-time key
 * pair, and both directions reach the same shared secret, from which seal_key derives the cipher
 * key. The ephemeral public key travels in the box, so the recipient needs just its own secret and
 * the same associated data.
 */
#include "tamba-crypto/seal.hpp"

#include <cstring>

#include <sodium.h>

#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {

namespace {

// A constant nonce is sound here because each box has its own key, derived from a fresh ephemeral
// secret. Reusing a key for a second box would break the encryption.
constexpr std::uint8_t kZeroNonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};

}  // namespace

Secret32 seal_key(const Secret32& shared_secret, std::span<const std::uint8_t, 32> ephemeral_public,
                  std::span<const std::uint8_t, 32> recipient_public) {
  std::array<std::uint8_t, 64> salt;
  std::memcpy(salt.data(), ephemeral_public.data(), 32);
  std::memcpy(salt.data() + 32, recipient_public.data(), 32);
  Secret32 key;
  hkdf_sha256(salt, shared_secret.span(), as_bytes(kSealLabel), key.span());
  return key;
}

CryptoResult<std::vector<std::uint8_t>> sealed_seal(
    std::span<const std::uint8_t, 32> recipient_x25519_public,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data) {
  Secret32 ephemeral;
  random_fill(ephemeral.span());
  PublicKey ephemeral_public;
  crypto_scalarmult_base(ephemeral_public.data(), ephemeral.data());
  Secret32 shared;
  // libsodium returns non-zero when the shared secret comes out all zero, as it does for a
  // recipient key of small order.
  if (crypto_scalarmult(shared.data(), ephemeral.data(), recipient_x25519_public.data()) != 0) {
    return CryptoError::BadKey;
  }
  const Secret32 key = seal_key(shared, ephemeral_public, recipient_x25519_public);

  // A 5-byte plaintext gives 54 bytes: version at 0, ephemeral key at 1 to 32, ciphertext at 33 to
  // 37, tag at 38 to 53.
  std::vector<std::uint8_t> box(kSealOverhead + plaintext.size());
  box[0] = kSealVersion;
  std::memcpy(box.data() + 1, ephemeral_public.data(), 32);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(
          box.data() + 33, &written, plaintext.data(), plaintext.size(), associated_data.data(),
          associated_data.size(), nullptr, kZeroNonce, key.data()) != 0 ||
      written != plaintext.size() + 16) {
    panic("encryption cannot fail");
  }
  return box;
}

CryptoResult<SecretBytes> sealed_open(const Secret32& own_x25519_secret,
                                      std::span<const std::uint8_t> box,
                                      std::span<const std::uint8_t> associated_data) {
  // The length check must come first: it makes reading box[0] valid and keeps the subtraction of
  // 16 below from wrapping. The shortest accepted box, 49 bytes, holds an empty plaintext.
  if (box.size() < kSealOverhead || box[0] != kSealVersion) return CryptoError::Decrypt;
  sodium_ready();
  const std::span<const std::uint8_t, 32> ephemeral_public(box.data() + 1, 32);
  // The sender salted the key with the recipient's public key, so it is recomputed here from the
  // secret.
  PublicKey own_public;
  crypto_scalarmult_base(own_public.data(), own_x25519_secret.data());
  Secret32 shared;
  if (crypto_scalarmult(shared.data(), own_x25519_secret.data(), ephemeral_public.data()) != 0) {
    return CryptoError::Decrypt;
  }
  const Secret32 key = seal_key(shared, ephemeral_public, own_public);

  const std::span<const std::uint8_t> sealed = box.subspan(33);
  SecretBytes plaintext(sealed.size() - 16);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plaintext.data(), &written, nullptr, sealed.data(), sealed.size(), associated_data.data(),
          associated_data.size(), kZeroNonce, key.data()) != 0) {
    return CryptoError::Decrypt;
  }
  plaintext.resize(written);
  return plaintext;
}

}  // namespace tamba::crypto
