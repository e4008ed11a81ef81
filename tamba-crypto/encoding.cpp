/*
 * Converts bytes to text and back. Hexadecimal and base32 are worked out here, while base64 goes
 * through libsodium, which is made ready first. Decoders return nothing on bad input rather than a
 * partial result.
 */
#include "tamba-crypto/encoding.hpp"

#include <sodium.h>

#include "tamba-base/hex.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // The even length checked above makes the second read of each pair valid. "af" gives 10 and 15,
  // hence 175.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounds up to whole characters: 10 bytes need 16, 1 byte needs 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // At most 4 bits wait here before a byte is added, so old bits shifted out of the top are
    // already written.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // Leftover bits are filled with zeros on the right: the byte 0xFF gives "7", then 111 becomes
  // 11100, which is "4".
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

namespace {

int sodium_variant(Base64 variant) {
  return variant == Base64::standard_padded ? sodium_base64_VARIANT_ORIGINAL
                                            : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
  sodium_ready();
  const int v = sodium_variant(variant);
  // The length libsodium reports includes a terminating zero.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant) {
  sodium_ready();
  // Three bytes for each four characters, plus room for a shorter unpadded tail.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium may stop at a foreign character and still succeed, so the end
  // must also be the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_variant(variant)) != 0 ||
      end != text.data() + text.size()) {
    // Wipes whatever was decoded before the failure.
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace tamba::crypto
