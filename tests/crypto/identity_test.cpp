/*
 * Checks the device identity from its 64 raw bytes up to the signatures made with it. Import and
 * export are tested as a pair, then a fixed seed ties the public keys, device id and short
 * fingerprint to known values. The later tests build on those keys: they check which error each
 * malformed key or signature gives, and that a binding signature ties the X25519 key to the
 * Ed25519 key that signed it. Most inputs are freshly generated, so the expected values are
 * derived from the keys in hand or checked by form.
 */
#include <algorithm>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {
namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) {
  return std::vector<std::uint8_t>(n, value);
}

TEST(Identity, ImportTakesExactly64Bytes) {
  // 63 and 65 sit on either side of the accepted length, and 32 is the length of one half alone.
  for (std::size_t n : {0, 32, 63, 65, 128}) {
    auto r = identity_from_bytes(filled(n, 7));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(crypto_error_text(r.error()), "bad key material");
  }
  EXPECT_TRUE(identity_from_bytes(filled(64, 0)).ok());
}

TEST(Identity, ExportIsTheInverseOfImport) {
  const DeviceIdentity fresh = identity_generate();
  const auto exported = identity_export(fresh);
  // The span only views the bytes in `exported`, so the export is kept in a named variable that
  // outlives the import and the comparisons below.
  auto back = identity_from_bytes(exported.span());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(identity_export(*back), exported);
  EXPECT_EQ(identity_device_id(*back), identity_device_id(fresh));
  EXPECT_EQ(identity_public_keys(*back), identity_public_keys(fresh));
  // The layout: seed first, the X25519 secret taken as it is.
  EXPECT_TRUE(
      std::equal(exported.data() + 32, exported.data() + 64, identity_x25519_secret(fresh).data()));
}

TEST(Identity, KnownSeedGivesTheStandardKeys) {
  // RFC 8032 test 1 seed and RFC 7748's Alice secret.
  const auto seed = *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto x = *hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The two halves have fixed places: seed in bytes 0 to 31, X25519 secret in bytes 32 to 63.
  // Joined the other way round they would still import, but give different public keys.
  std::vector<std::uint8_t> bytes(seed);
  bytes.insert(bytes.end(), x.begin(), x.end());
  auto id = identity_from_bytes(bytes);
  ASSERT_TRUE(id.ok());
  const PeerKeys keys = identity_public_keys(*id);
  EXPECT_EQ(hex_encode(keys.ed25519),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex_encode(keys.x25519),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The device id and short fingerprint are SHA-256 based.
  const Digest d = sha256({keys.ed25519});
  // Ten bytes are 80 bits, which is exactly 16 base32 characters of 5 bits, so the id never needs
  // padding.
  EXPECT_EQ(identity_device_id(*id), base32_encode(std::span(d).first<10>()));
  // The short form shows the first six digest bytes as 12 hex digits in three groups. A digest
  // starting 01 23 45 67 89 ab would read "0123 4567 89ab".
  const std::string h = hex_encode(d);
  EXPECT_EQ(key_fingerprint_short(keys),
            h.substr(0, 4) + " " + h.substr(4, 4) + " " + h.substr(8, 4));
}

TEST(Identity, FingerprintForms) {
  const std::regex id_form("[A-Z2-7]{16}");
  const std::regex short_form("[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}");
  // The keys are random, so several rounds are run to catch a form that fails only for some
  // digests, such as one that drops a leading zero.
  for (int i = 0; i < 20; ++i) {
    const PeerKeys keys = identity_public_keys(identity_generate());
    EXPECT_TRUE(std::regex_match(key_fingerprint_of(keys), id_form));
    EXPECT_TRUE(std::regex_match(key_fingerprint_short(keys), short_form));
  }
}

TEST(CryptoBase32, Rfc4648Vectors) {
  // The expected texts leave out the "=" padding: one byte is 8 bits, which takes two characters,
  // so "f" is just "MY".
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "MY"},
                                                       {"fo", "MZXQ"},
                                                       {"foo", "MZXW6"},
                                                       {"foob", "MZXW6YQ"},
                                                       {"fooba", "MZXW6YTB"},
                                                       {"foobar", "MZXW6YTBOI"}};
  for (auto [in, out] : cases) EXPECT_EQ(base32_encode(as_bytes(in)), out) << in;
}

TEST(PeerKeys, FromSlicesNeedsTwo32ByteKeys) {
  const auto k32 = filled(32, 1);
  const std::pair<std::size_t, std::size_t> bad[] = {
      {31, 32}, {33, 32}, {32, 31}, {32, 33}, {0, 0}};
  for (auto [a, b] : bad) {
    auto r = peer_keys_from_slices(filled(a, 1), filled(b, 2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CryptoError::BadKey);
  }
  auto ok = peer_keys_from_slices(k32, filled(32, 2));
  ASSERT_TRUE(ok.ok());
  // The two slices were filled with different values, so a mix-up of the two keys would show here.
  EXPECT_EQ(ok->ed25519[0], 1);
  EXPECT_EQ(ok->x25519[0], 2);
}

TEST(Signature, CheckOrderAndErrors) {
  const DeviceIdentity id = identity_generate();
  const PeerKeys keys = identity_public_keys(id);
  const auto msg = as_bytes("hello");
  const Signature sig = identity_sign(id, msg);
  std::vector<std::uint8_t> pk(keys.ed25519.begin(), keys.ed25519.end());
  std::vector<std::uint8_t> s(sig.begin(), sig.end());
  std::vector<std::uint8_t> flipped = s;
  // One flipped bit keeps the length at 64, so this case gets past a length check and must fail in
  // the verification itself.
  flipped[10] ^= 1;
  std::vector<std::uint8_t> not_point(32, 0xff);  // no curve point has this y

  struct Case {
    const char* what;
    std::vector<std::uint8_t> key, sig;
    std::span<const std::uint8_t> msg;
    // Empty means that the signature must be accepted.
    std::optional<CryptoError> want;
  };
  // The row with both a short key and a short signature settles the order of the checks: it wants
  // BadKey, so the key is judged before the signature length.
  const Case cases[] = {
      {"good", pk, s, msg, std::nullopt},
      {"63-byte signature", pk, {s.begin(), s.end() - 1}, msg, CryptoError::BadSignature},
      {"65-byte signature", pk,
       [&] {
         auto v = s;
         v.push_back(0);
         return v;
       }(),
       msg, CryptoError::BadSignature},
      {"31-byte key, short signature",
       {pk.begin(), pk.end() - 1},
       {s.begin(), s.end() - 1},
       msg,
       CryptoError::BadKey},
      {"key not a point", not_point, s, msg, CryptoError::BadKey},
      {"changed signature", pk, flipped, msg, CryptoError::BadSignature},
      {"other message", pk, s, as_bytes("hellO"), CryptoError::BadSignature},
  };
  for (const Case& c : cases) {
    auto r = verify_signature(c.key, c.msg, c.sig);
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    }
  }
  EXPECT_EQ(crypto_error_text(CryptoError::BadSignature), "signature check failed");
  EXPECT_TRUE(verify_with_peer_key(keys, msg, s).ok());
}

TEST(Binding, MessageLayoutAndSwappedKey) {
  const DeviceIdentity a = identity_generate();
  const DeviceIdentity b = identity_generate();
  const PeerKeys ka = identity_public_keys(a);
  // The label is 15 characters long and the key follows at index 15 with no separator.
  const auto m = bind_message(ka.x25519);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 15), "quorlet/bind/v1");
  EXPECT_TRUE(std::equal(m.begin() + 15, m.end(), ka.x25519.begin()));

  const Signature sig = identity_sign_binding(a);
  EXPECT_TRUE(verify_binding(ka, sig).ok());
  PeerKeys swapped = ka;
  // The signing key stays that of `a`, so the key itself is well formed and the error is
  // BadSignature, not BadKey: the signature covers a different X25519 key.
  swapped.x25519 = identity_public_keys(b).x25519;
  auto r = verify_binding(swapped, sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CryptoError::BadSignature);
}

}  // namespace
}  // namespace tamba::crypto
