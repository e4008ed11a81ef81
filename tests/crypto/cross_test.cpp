// Checks against independent implementations: python3-spake2 for SPAKE2 and
// python3-cryptography for sealed boxes and unpair signatures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "tamba-core/net/secure/unpair.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/pake.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-crypto/seal.hpp"

namespace tamba::crypto {
namespace {

using test::py_line;
using test::PyChild;

// Both results are kept as text so that a side without a key still has a value to compare, and
// that text shows up in the failure output.
struct Exchange {
  std::string ours;    // our key, hex, or "none"
  std::string theirs;  // the reference's key, hex, or "error ..."
};

// Runs one SPAKE2 exchange with a child process in the opposite role: "B" when we initiate,
// otherwise "A". The child's first line is its message, which is read before ours is sent, and its
// next line is its key.
Exchange exchange(bool we_initiate, const std::string& our_code, const std::string& their_code) {
  PyChild peer("spake_peer.py", {we_initiate ? "B" : "A", their_code});
  EXPECT_TRUE(peer.started());
  const auto their_message = hex_decode(peer.recv());
  EXPECT_TRUE(their_message.has_value());
  auto start = spake_start(our_code, we_initiate);
  peer.send(hex_encode(start.message));
  // If the child's line isn't hex, an empty message goes in instead. That yields no key, so `ours`
  // becomes "none".
  auto key =
      spake_finish(std::move(start.state), their_message.value_or(std::vector<std::uint8_t>{}));
  return {key ? hex_encode(key->span()) : "none", peer.recv()};
}

TEST(CrossSpake, SameKeyInBothRoles) {
  for (bool initiate : {true, false}) {
    const Exchange e = exchange(initiate, "481516", "481516");
    EXPECT_EQ(e.ours.size(), 64u) << initiate;
    EXPECT_EQ(e.ours, e.theirs) << initiate;
  }
}

TEST(CrossSpake, PasswordIsTheTrimmedCode) {
  // Only our side gets the outer white space. The inner space is on both sides, so the keys agree
  // only if our side trims the ends and leaves the middle alone.
  const Exchange e = exchange(true, "  24 42\n", "24 42");
  EXPECT_EQ(e.ours, e.theirs);
}

TEST(CrossSpake, WrongCodeGivesDifferentKeys) {
  for (bool initiate : {true, false}) {
    const Exchange e = exchange(initiate, "111111", "111112");
    // The sizes matter here: "none" and an error text would also differ from each other, and the
    // test would pass without any key having been made. A 32-byte key is 64 hex digits.
    EXPECT_EQ(e.ours.size(), 64u);
    EXPECT_EQ(e.theirs.size(), 64u);
    EXPECT_NE(e.ours, e.theirs);
  }
}

TEST(CrossSpake, BlindingElementsMatchTheirDerivation) {
  EXPECT_EQ(py_line("xcrypto.py", {"elements"}), hex_encode(kSpakeM) + " " + hex_encode(kSpakeN));
}

TEST(CrossSeal, OursOpensThere) {
  const DeviceIdentity recipient = identity_generate();
  const std::string plain = "sealed for one device";
  const auto box = sealed_seal(identity_public_keys(recipient).x25519, as_bytes(plain),
                               as_bytes("account-sync"));
  ASSERT_TRUE(box.ok());
  const std::string secret = hex_encode(identity_x25519_secret(recipient).span());
  EXPECT_EQ(py_line("xcrypto.py",
                    {"open", secret, hex_encode(as_bytes("account-sync")), hex_encode(*box)}),
            "plain " + hex_encode(as_bytes(plain)));
  EXPECT_EQ(
      py_line("xcrypto.py", {"open", secret, hex_encode(as_bytes("other")), hex_encode(*box)}),
      "error");
}

TEST(CrossSeal, TheirsOpensHere) {
  const DeviceIdentity recipient = identity_generate();
  for (std::string plain : {std::string(), std::string("from the other side")}) {
    const std::string line =
        py_line("xcrypto.py", {"seal", hex_encode(identity_public_keys(recipient).x25519),
                               hex_encode(as_bytes("ad")), hex_encode(as_bytes(plain))});
    const auto box = hex_decode(line);
    ASSERT_TRUE(box.has_value()) << line;
    // The fixed part is 1 version byte, a 32-byte ephemeral key and a 16-byte tag, so the empty
    // plaintext gives 49 bytes.
    EXPECT_EQ(box->size(), 49 + plain.size());
    auto opened = sealed_open(identity_x25519_secret(recipient), *box, as_bytes("ad"));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  }
}

TEST(CrossUnpair, ProofVerifiesThere) {
  const DeviceIdentity me = identity_generate();
  const std::string pub = hex_encode(identity_public_keys(me).ed25519);
  const std::string proof = core::secure::unpair_proof(me, "PEERDEVICEID2345", 17);
  EXPECT_EQ(proof.size(), 88u);
  EXPECT_EQ(py_line("xcrypto.py", {"unpair", pub, "PEERDEVICEID2345", "17", proof}), "ok");
  // The number is part of what is signed, so a proof made for 17 must fail for 18.
  EXPECT_EQ(py_line("xcrypto.py", {"unpair", pub, "PEERDEVICEID2345", "18", proof}), "bad");
}

}  // namespace
}  // namespace tamba::crypto
