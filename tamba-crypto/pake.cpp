#include "tamba-crypto/pake.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "tamba-base/text.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {

// M and N are the protocol's "arbitrary elements" for the seeds "M" and "N":
// HKDF-SHA256 (empty salt, info "SPAKE2 arbitrary element") expands the seed
// to 48 bytes read as a big-endian integer y mod 2^255-19; the first y, y+1,
// ... that decompresses (even x) is multiplied by the cofactor 8.
const std::array<std::uint8_t, 32> kSpakeM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const std::array<std::uint8_t, 32> kSpakeN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

namespace {

constexpr std::uint8_t kSideA = 'A';
constexpr std::uint8_t kSideB = 'B';
constexpr std::array<std::uint8_t, 32> kIdentityElement = {1};

// The password scalar: HKDF-SHA256 (empty salt, info "SPAKE2 pw") expands the
// password to 48 bytes, read as a big-endian integer modulo the group order.
Secret32 password_scalar(Bytes password) {
  SecretArray<48> wide;
  hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), wide.span());
  SecretArray<64> little;  // libsodium reduces 64 little-endian bytes
  for (std::size_t i = 0; i < 48; ++i) little[i] = wide[47 - i];
  Secret32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), little.data());
  return out;
}

// scalar * point; the identity when the scalar is zero (libsodium refuses
// that case, the group law does not).
bool scalar_mult(std::uint8_t* out, const Secret32& scalar, const std::uint8_t* point) {
  if (sodium_is_zero(scalar.data(), 32)) {
    std::memcpy(out, kIdentityElement.data(), 32);
    return true;
  }
  return crypto_scalarmult_ed25519_noclamp(out, scalar.data(), point) == 0;
}

}  // namespace

SpakeStart spake_start(std::string_view code_text, bool is_initiator) {
  sodium_ready();
  const SecretBytes password = secret_from(trim_space(code_text));
  SpakeState state;
  state.is_initiator_ = is_initiator;
  state.password_scalar_ = password_scalar(password);
  Digest hash = sha256({password});
  state.password_hash_ = Secret32(hash);
  sodium_memzero(hash.data(), hash.size());

  Secret32 blind;  // x*G
  do {
    SecretArray<64> wide;
    random_fill(wide.span());
    crypto_core_ed25519_scalar_reduce(state.scalar_.data(), wide.data());
  } while (crypto_scalarmult_ed25519_base_noclamp(blind.data(), state.scalar_.data()) != 0);

  Secret32 mask;  // pw*M or pw*N
  if (!scalar_mult(mask.data(), state.password_scalar_,
                   is_initiator ? kSpakeM.data() : kSpakeN.data())) {
    panic("SPAKE2 blinding failed");
  }
  crypto_core_ed25519_add(state.own_element_.data(), blind.data(), mask.data());

  SpakeMessage message;
  message[0] = is_initiator ? kSideA : kSideB;
  std::copy(state.own_element_.begin(), state.own_element_.end(), message.begin() + 1);
  return SpakeStart{std::move(state), message};
}

std::optional<Secret32> spake_finish(SpakeState state, std::span<const std::uint8_t> peer_message) {
  sodium_ready();
  if (peer_message.size() != 33) return std::nullopt;
  if (peer_message[0] != (state.is_initiator_ ? kSideB : kSideA)) return std::nullopt;
  const std::uint8_t* peer = peer_message.data() + 1;
  // Canonical, on the curve, in the prime-order subgroup, not of small order
  // (so not the identity).
  if (crypto_core_ed25519_is_valid_point(peer) != 1) return std::nullopt;

  Secret32 mask;  // the peer's blinding: pw*N for side A, pw*M for side B
  if (!scalar_mult(mask.data(), state.password_scalar_,
                   state.is_initiator_ ? kSpakeN.data() : kSpakeM.data())) {
    return std::nullopt;
  }
  Secret32 unblinded;
  if (crypto_core_ed25519_sub(unblinded.data(), peer, mask.data()) != 0) return std::nullopt;
  Secret32 shared;
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), state.scalar_.data(), unblinded.data()) !=
      0) {
    return std::nullopt;
  }

  const std::uint8_t* element_a = state.is_initiator_ ? state.own_element_.data() : peer;
  const std::uint8_t* element_b = state.is_initiator_ ? peer : state.own_element_.data();
  const Digest id_a = sha256({as_bytes(kSpakeIdentityA)});
  const Digest id_b = sha256({as_bytes(kSpakeIdentityB)});
  Digest key = sha256({state.password_hash_.span(), id_a, id_b, Bytes(element_a, 32),
                       Bytes(element_b, 32), shared.span()});
  Secret32 out(key);
  sodium_memzero(key.data(), key.size());
  return out;
}

}  // namespace tamba::crypto
