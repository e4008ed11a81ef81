// Device identity and key fingerprints: the long-term Ed25519 signing key and
// X25519 static key of a device, their 64-byte exported form, device ids,
// short fingerprints, the signed binding of the two keys and signature checks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tamba-base/error.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::crypto {

// The error of every operation of this module.
enum class CryptoError : std::uint8_t {
  BadKey,        // "bad key material"
  BadSignature,  // "signature check failed"
  Decrypt,       // "decryption failed"
};

std::string_view crypto_error_text(CryptoError error) noexcept;
// The same as a general error value, for callers that report it on.
tamba::Error to_error(CryptoError error);

template <class T>
using CryptoResult = tamba::Result<T, CryptoError>;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kBindLabel = "quorlet/bind/v1";

// The public half of a device: Ed25519 key, then X25519 key.
struct PeerKeys {
  PublicKey ed25519{};
  PublicKey x25519{};
  bool operator==(const PeerKeys&) const = default;
};

// A device's long-term identity. Copies are independent; every copy wipes its
// secrets when dropped.
class DeviceIdentity {
 public:
  const PublicKey& ed25519_public() const noexcept { return ed25519_public_; }
  PublicKey x25519_public() const noexcept;
  const Secret32& x25519_secret() const noexcept { return x25519_secret_; }

 private:
  friend DeviceIdentity identity_generate();
  friend CryptoResult<DeviceIdentity> identity_from_bytes(std::span<const std::uint8_t> bytes);
  friend SecretArray<64> identity_export(const DeviceIdentity& identity);
  friend Signature identity_sign(const DeviceIdentity& identity,
                                 std::span<const std::uint8_t> message);
  DeviceIdentity(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> x25519);

  SecretArray<64> signing_key_;  // seed followed by the public key
  Secret32 x25519_secret_;
  PublicKey ed25519_public_{};
};

// A new identity from the operating system's random source.
DeviceIdentity identity_generate();
// Exactly 64 bytes: Ed25519 seed, then X25519 static secret.
CryptoResult<DeviceIdentity> identity_from_bytes(std::span<const std::uint8_t> bytes);
SecretArray<64> identity_export(const DeviceIdentity& identity);
PeerKeys identity_public_keys(const DeviceIdentity& identity);
const Secret32& identity_x25519_secret(const DeviceIdentity& identity);
std::string identity_device_id(const DeviceIdentity& identity);
Signature identity_sign(const DeviceIdentity& identity, std::span<const std::uint8_t> message);
// Signature over the binding message of the own X25519 public key.
Signature identity_sign_binding(const DeviceIdentity& identity);

// Device id: base32 of the first 10 bytes of SHA-256 of the key, 16 characters.
std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key);
std::string key_fingerprint_of(const PeerKeys& keys);
// "xxxx xxxx xxxx": the first 6 bytes of SHA-256 of the Ed25519 key.
std::string key_fingerprint_short(const PeerKeys& keys);

// "quorlet/bind/v1" followed by the X25519 public key.
std::array<std::uint8_t, 47> bind_message(std::span<const std::uint8_t, 32> x25519_public);

CryptoResult<PeerKeys> peer_keys_from_slices(std::span<const std::uint8_t> ed25519,
                                             std::span<const std::uint8_t> x25519);

// BadKey for a key that is not a 32-byte Ed25519 point, then BadSignature for
// a signature that is not 64 bytes or does not verify.
tamba::Result<void, CryptoError> verify_signature(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature);
tamba::Result<void, CryptoError> verify_with_peer_key(const PeerKeys& keys,
                                                      std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> signature);
tamba::Result<void, CryptoError> verify_binding(const PeerKeys& keys,
                                                std::span<const std::uint8_t> signature);

}  // namespace tamba::crypto
