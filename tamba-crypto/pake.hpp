// SPAKE2 over the Ed25519 group for pairing by a typed code: asymmetric, the
// initiator is side A and the responder side B. Interoperates with the
// published two-party SPAKE2 (its default Ed25519 parameters).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tamba-crypto/secret.hpp"

namespace tamba::crypto {

inline constexpr std::string_view kSpakeIdentityA = "quorlet/pair/initiator";
inline constexpr std::string_view kSpakeIdentityB = "quorlet/pair/responder";

// The blinding elements M (side A) and N (side B), compressed.
extern const std::array<std::uint8_t, 32> kSpakeM;
extern const std::array<std::uint8_t, 32> kSpakeN;

using SpakeMessage = std::array<std::uint8_t, 33>;

struct SpakeStart;

// One side's half-finished exchange. Move-only; its secrets are wiped when it
// is dropped.
class SpakeState {
 public:
  SpakeState(SpakeState&&) noexcept = default;
  SpakeState& operator=(SpakeState&&) noexcept = default;
  SpakeState(const SpakeState&) = delete;
  SpakeState& operator=(const SpakeState&) = delete;

  bool is_initiator() const noexcept { return is_initiator_; }

 private:
  friend SpakeStart spake_start(std::string_view code_text, bool is_initiator);
  friend std::optional<Secret32> spake_finish(SpakeState state,
                                              std::span<const std::uint8_t> peer_message);
  SpakeState() = default;

  bool is_initiator_ = false;
  Secret32 scalar_;
  Secret32 password_scalar_;
  Secret32 password_hash_;
  std::array<std::uint8_t, 32> own_element_{};
};

struct SpakeStart {
  SpakeState state;
  SpakeMessage message;  // side byte ('A' or 'B') and the element
};

// The password is the code with white space trimmed from both ends.
SpakeStart spake_start(std::string_view code_text, bool is_initiator);

// The shared 32-byte key, or nothing when the peer's message is not 33 bytes,
// is not from the other side or does not hold a valid element of the
// prime-order group other than the identity.
std::optional<Secret32> spake_finish(SpakeState state, std::span<const std::uint8_t> peer_message);

}  // namespace tamba::crypto
