/*
 * Seals short texts to a fresh identity and opens them again, then damages the box in each of its
 * regions. The box is a version byte at 0, the ephemeral public key at 1 to 32, and from 33 the
 * ciphertext followed by a 16-byte tag; the edits and size checks rely on these offsets. Opening
 * must give the same error text whatever was wrong, while sealing to an unusable recipient key has
 * an error of its own.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-crypto/seal.hpp"

namespace tamba::crypto {
namespace {

struct SealBoxFixture : ::testing::Test {
  DeviceIdentity me = identity_generate();
  DeviceIdentity other = identity_generate();
  // Members are initialised in declaration order, so this must stay below `me`.
  PublicKey my_key = identity_public_keys(me).x25519;

  // The check is an EXPECT because ASSERT can't be used in a function that returns a value. On
  // failure an empty box is returned, so the error result is never dereferenced.
  std::vector<std::uint8_t> seal(std::string_view text, std::string_view ad) {
    auto box = sealed_seal(my_key, as_bytes(text), as_bytes(ad));
    EXPECT_TRUE(box.ok());
    return box.ok() ? *box : std::vector<std::uint8_t>{};
  }
};

TEST_F(SealBoxFixture, RoundTripAndSize) {
  for (std::string_view text : {"", "x", "a longer plaintext of several bytes"}) {
    const auto box = seal(text, "ad");
    EXPECT_EQ(box.size(), 49 + text.size());
    EXPECT_EQ(box[0], 0x01);
    auto plain = sealed_open(identity_x25519_secret(me), box, as_bytes("ad"));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), text);
  }
}

TEST_F(SealBoxFixture, EveryFaultIsDecryptionFailed) {
  const auto box = seal("secret", "ad");
  auto edited = [&](auto edit) {
    auto v = box;
    edit(v);
    return v;
  };
  // An empty plaintext gives the smallest box, 49 bytes. Dropping its last byte makes the 48-byte
  // case.
  const std::vector<std::uint8_t> empty_box = seal("", "ad");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> box;
    std::string_view ad;
    bool other_recipient = false;
  };
  // Index 34 is the second ciphertext byte of "secret", index 5 is inside the ephemeral key, and
  // the last byte belongs to the tag.
  const Case cases[] = {
      {"48 bytes", {empty_box.begin(), empty_box.end() - 1}, "ad"},
      {"empty", {}, "ad"},
      {"version 2", edited([](auto& v) { v[0] = 0x02; }), "ad"},
      {"version 0", edited([](auto& v) { v[0] = 0x00; }), "ad"},
      {"changed ciphertext", edited([](auto& v) { v[34] ^= 1; }), "ad"},
      {"changed tag", edited([](auto& v) { v.back() ^= 0x80; }), "ad"},
      {"changed ephemeral key", edited([](auto& v) { v[5] ^= 1; }), "ad"},
      {"other associated data", box, "aD"},
      {"no associated data", box, ""},
      {"other recipient", box, "ad", true},
  };
  for (const Case& c : cases) {
    auto r =
        sealed_open(identity_x25519_secret(c.other_recipient ? other : me), c.box, as_bytes(c.ad));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(crypto_error_text(r.error()), "decryption failed") << c.what;
  }
}

TEST_F(SealBoxFixture, FreshEphemeralKeyEveryTime) {
  const auto a = seal("same", "");
  const auto b = seal("same", "");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a[0], b[0]);
  EXPECT_FALSE(std::equal(a.begin() + 1, a.begin() + 33, b.begin() + 1));  // ephemeral key
  EXPECT_FALSE(std::equal(a.begin() + 33, a.end(), b.begin() + 33));       // ciphertext and tag
}

TEST(Seal, SmallOrderRecipientIsRefused) {
  // A low-order X25519 key would make the box key known to everyone.
  PublicKey zero{};
  auto r = sealed_seal(zero, as_bytes("x"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CryptoError::BadKey);
}

}  // namespace
}  // namespace tamba::crypto
