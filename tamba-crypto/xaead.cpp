#include "tamba-crypto/xaead.hpp"

#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {

void xaead_seal_in_place(std::span<std::uint8_t> buffer, const Secret32& key,
                         std::span<const std::uint8_t, kXNonceSize> nonce,
                         std::span<const std::uint8_t> associated_data) {
  sodium_ready();
  if (buffer.size() < kXTagSize) panic("xchacha20poly1305 buffer without room for the tag");
  const std::size_t n = buffer.size() - kXTagSize;
  // The cipher runs over its input once, so input and output may be one.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
          buffer.data(), buffer.data() + n, nullptr, buffer.data(), n, associated_data.data(),
          associated_data.size(), nullptr, nonce.data(), key.data()) != 0)
    panic("xchacha20poly1305 encrypt");
}

std::optional<SecretBytes> xaead_open(const Secret32& key,
                                      std::span<const std::uint8_t, kXNonceSize> nonce,
                                      std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> associated_data) {
  sodium_ready();
  if (sealed.size() < kXTagSize) return std::nullopt;
  SecretBytes plain(sealed.size() - kXTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &written, nullptr, sealed.data(), sealed.size(), associated_data.data(),
          associated_data.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  plain.resize(written);
  return plain;
}

}  // namespace tamba::crypto
