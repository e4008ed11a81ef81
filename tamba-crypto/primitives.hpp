// Thin wrappers over libsodium and OpenSSL: hashing, keyed hashing, key
// derivation and the system random source. Failures of the underlying
// primitive are fatal; callers never see a half-computed value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "tamba-crypto/secret.hpp"

namespace tamba::crypto {

using Bytes = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// The bytes of an ASCII label or a text, without a terminating zero.
inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Prints the reason and aborts: for primitive failures that cannot happen
// with well-formed arguments.
[[noreturn]] void panic(const char* reason) noexcept;

// Makes sure libsodium is initialised; cheap after the first call.
void sodium_ready() noexcept;

// Fills the buffer from the operating system's random source.
void random_fill(std::span<std::uint8_t> out) noexcept;

// SHA-256 over the concatenation of the parts.
Digest sha256(std::initializer_list<Bytes> parts) noexcept;

// HMAC-SHA256 keyed by `key` over the concatenation of the parts.
Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) noexcept;

// HKDF-SHA256 (extract and expand) into `out`.
void hkdf_sha256(Bytes salt, Bytes ikm, Bytes info, std::span<std::uint8_t> out) noexcept;

}  // namespace tamba::crypto
