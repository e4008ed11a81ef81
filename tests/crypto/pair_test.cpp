#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/pair.hpp"
#include "tamba-crypto/pake.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::crypto {
namespace {

std::array<std::uint8_t, 32> all(std::uint8_t v) {
  std::array<std::uint8_t, 32> a;
  a.fill(v);
  return a;
}

// Expected values below come from Python's hashlib, hmac and
// python3-cryptography's HKDF over the same labels.
TEST(PairCommitment, KnownAnswerAndTag) {
  const Commitment c = pair_commitment(all(1), all(2), all(3));
  EXPECT_EQ(hex_encode(c), "3604f26dbc4c0ff8a5a71249c93c78b85b98df906da631b19621767531904a08");
  const PairTag tag = pair_tag(as_bytes("token"), c);
  EXPECT_EQ(hex_encode(tag), "5a2b69e87c031141c5ec63c88e5f0e2e87b5c3ee7f95d0bf0197ffad77d5dff6");

  // One bit of the commitment or of the token changes the tag.
  Commitment c2 = c;
  c2[31] ^= 1;
  EXPECT_NE(pair_tag(as_bytes("token"), c2), tag);
  EXPECT_NE(pair_tag(as_bytes("tokem"), c), tag);
  // The keys are committed in their own places.
  EXPECT_NE(pair_commitment(all(1), all(3), all(2)), c);
}

TEST(PairSas, OrderAndLeadingZeros) {
  const PeerKeys initiator{all(3), all(2)};
  const PeerKeys responder{all(6), all(5)};
  struct Case {
    PeerKeys first;
    std::uint8_t first_nonce;
    PeerKeys second;
    std::uint8_t second_nonce;
    const char* want;
  };
  const Case cases[] = {
      {initiator, 1, responder, 4, "449927"},
      {responder, 4, initiator, 1, "145051"},   // sides swapped
      {initiator, 1, responder, 99, "005097"},  // leading zeros kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pair_sas_code(c.first, all(c.first_nonce), c.second, all(c.second_nonce)), c.want);
  }
  // Swapping only the nonces changes it too.
  EXPECT_NE(pair_sas_code(initiator, all(4), responder, all(1)), "449927");
}

TEST(PairProof, KnownAnswersPerRoleAndHash) {
  const Secret32 key(all(9));
  const Secret32 mine = pair_proof(key, true, all(8));
  const Secret32 theirs = pair_proof(key, false, all(8));
  EXPECT_EQ(hex_encode(mine.span()),
            "342cbf6cbe1b34b929da74824d3b535bc2228b06ae9cef56994e0fe11f12745b");
  EXPECT_EQ(hex_encode(theirs.span()),
            "59726f413e21247f41f615ee7dff563338c7c832eda7c3960207cd0613af7f91");
  EXPECT_FALSE(pair_proof(key, true, all(7)) == mine);
}

TEST(PairNonce, Fresh) { EXPECT_NE(random_bytes32(), random_bytes32()); }

TEST(Spake, BothSidesAgree) {
  auto a = spake_start("123456", true);
  auto b = spake_start("123456", false);
  EXPECT_EQ(a.message[0], 'A');
  EXPECT_EQ(b.message[0], 'B');
  auto ka = spake_finish(std::move(a.state), b.message);
  auto kb = spake_finish(std::move(b.state), a.message);
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(*ka == *kb);
}

TEST(Spake, PasswordTrimming) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"123 456", "  123 456 \n", true},     // outer white space removed
      {"123 456", "\t123 456\u3000", true},  // Unicode white space too
      {"123 456", "123456", false},          // inner space kept
      {"123456", "123457", false},
  };
  for (const Case& c : cases) {
    auto a = spake_start(c.a, true);
    auto b = spake_start(c.b, false);
    auto ka = spake_finish(std::move(a.state), b.message);
    auto kb = spake_finish(std::move(b.state), a.message);
    ASSERT_TRUE(ka && kb) << c.a << "|" << c.b;
    EXPECT_EQ(*ka == *kb, c.same) << c.a << "|" << c.b;
  }
}

TEST(Spake, MalformedPeerMessagesYieldNoKey) {
  const auto peer = spake_start("code", false).message;  // a good 'B' message
  const auto own_side = spake_start("code", true).message;
  std::vector<std::uint8_t> good(peer.begin(), peer.end());
  auto with = [&](auto edit) {
    auto v = good;
    edit(v);
    return v;
  };
  std::vector<std::uint8_t> identity(33, 0);
  identity[0] = 'B';
  identity[1] = 1;  // the neutral element
  std::vector<std::uint8_t> small_order(33, 0);
  small_order[0] = 'B';  // y = 0: a point of order 4
  std::vector<std::uint8_t> not_canonical(33, 0xff);
  not_canonical[0] = 'B';
  not_canonical[32] = 0x7f;  // y = 2^255 - 1 >= p
  // A good element plus the point of order 2 (y = -1): on the curve, but
  // outside the prime-order group.
  std::array<std::uint8_t, 32> order_two;
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  std::vector<std::uint8_t> mixed_order = good;
  ASSERT_EQ(crypto_core_ed25519_add(mixed_order.data() + 1, good.data() + 1, order_two.data()), 0);

  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"32 bytes", with([](auto& v) { v.pop_back(); })},
      {"34 bytes", with([](auto& v) { v.push_back(0); })},
      {"same side", std::vector<std::uint8_t>(own_side.begin(), own_side.end())},
      {"lower-case side", with([](auto& v) { v[0] = 'b'; })},
      {"identity", identity},
      {"small order", small_order},
      {"not canonical", not_canonical},
      {"mixed order", mixed_order},
      {"empty", {}},
  };
  for (const auto& [what, message] : cases) {
    auto mine = spake_start("code", true);
    EXPECT_FALSE(spake_finish(std::move(mine.state), message).has_value()) << what;
  }
  auto mine = spake_start("code", true);
  EXPECT_TRUE(spake_finish(std::move(mine.state), good).has_value());
  // The responder refuses a 'B' message the same way.
  auto responder = spake_start("code", false);
  EXPECT_FALSE(spake_finish(std::move(responder.state), good).has_value());
}

}  // namespace
}  // namespace tamba::crypto
