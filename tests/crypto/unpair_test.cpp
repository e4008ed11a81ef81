/*
 * Covers signed unpair notices, the edition word worked out from the program's path, and the
 * test-device flag read from the environment. A notice is accepted only if its signature verifies
 * under the sender's key for that text and number, and the number is above the last one given. The
 * edition and flag tests are tables of inputs and results; the flag test changes the environment
 * of the process and clears the variable again.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tamba-core/net/secure/edition.hpp"
#include "tamba-core/net/secure/unpair.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::core {
namespace {

TEST(Unpair, ProofFormAndMessage) {
  const crypto::DeviceIdentity me = crypto::identity_generate();
  const std::string proof = secure::unpair_proof(me, "peer", 42);
  ASSERT_EQ(proof.size(), 88u);
  // A signature has 64 bytes: 63 of them make 84 characters, and the last one makes two more plus
  // "==", 88 in all.
  EXPECT_EQ(proof.substr(86), "==");
  const auto sig = crypto::base64_decode(proof, crypto::Base64::standard_padded);
  ASSERT_TRUE(sig.has_value());
  // The signer's own device id comes before the peer's, so a proof can't be reused with the two
  // roles exchanged.
  const std::string message = "quorlet/unpair/v1|" + crypto::identity_device_id(me) + "|peer|42";
  EXPECT_TRUE(crypto::verify_signature(crypto::identity_public_keys(me).ed25519,
                                       crypto::as_bytes(message), *sig)
                  .ok());
}

TEST(Unpair, NoticeChecks) {
  const crypto::DeviceIdentity peer = crypto::identity_generate();
  const crypto::PeerKeys keys = crypto::identity_public_keys(peer);
  const crypto::PeerKeys stranger = crypto::identity_public_keys(crypto::identity_generate());
  const std::string sig = secure::unpair_proof(peer, "me", 10);
  std::string tampered = sig;
  // The replacement always differs from the old character and is still valid base64, so this case
  // fails at the signature and not at decoding.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    crypto::PeerKeys keys;
    std::string text;
    std::uint64_t number;
    std::string sig;
    std::uint64_t last;
    bool want;
  };
  // The number must be strictly greater than `last`: 10 passes after 9 but not after 10, so a
  // notice can't be replayed. The 84-character cut is well-formed base64 for 63 bytes, so it tests
  // the signature length.
  const Case cases[] = {
      {"good", keys, "me", 10, sig, 9, true},
      {"good from zero", keys, "me", 10, sig, 0, true},
      {"number equal to last", keys, "me", 10, sig, 10, false},
      {"number below last", keys, "me", 10, sig, 11, false},
      {"other text", keys, "you", 10, sig, 9, false},
      {"other number", keys, "me", 11, sig, 9, false},
      {"other signer", stranger, "me", 10, sig, 9, false},
      {"tampered", keys, "me", 10, tampered, 9, false},
      {"padding missing", keys, "me", 10, sig.substr(0, 86), 9, false},
      {"not base64", keys, "me", 10, "!!!!", 9, false},
      {"short signature", keys, "me", 10, sig.substr(0, 84), 9, false},
      {"empty", keys, "me", 10, "", 9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secure::unpair_notice_valid(c.keys, c.text, c.number, c.sig, c.last), c.want)
        << c.what;
  }
}

TEST(Edition, Words) {
  struct Case {
    std::optional<std::string_view> path;
    bool graphical;
    const char* want;
  };
  // The first two rows give "app" with no desktop, so the path is decided on first. For other
  // paths the desktop flag chooses between "cli" and "server", and without a path the word is
  // empty.
  const Case cases[] = {
      {"/Applications/Quorlet.app/Contents/MacOS/runner", false, "app"},
      {"/opt/quorlet/quorlet", false, "app"},
      {"/usr/bin/quorlet-cli", true, "cli"},
      {"/usr/bin/quorlet-cli", false, "server"},
      {"/srv/quorlet/bin/tamba", false, "server"},
      {std::nullopt, true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(secure::edition_for(c.path, c.graphical), c.want) << c.path.value_or("none");

  // Any one of the three values is enough to count as a desktop.
  EXPECT_TRUE(secure::graphical_desktop({":0", "", false}));
  EXPECT_TRUE(secure::graphical_desktop({"", "wayland-0", false}));
  EXPECT_TRUE(secure::graphical_desktop({"", "", true}));
  EXPECT_FALSE(secure::graphical_desktop({"", "", false}));
  // This test binary is neither a bundle nor named "quorlet".
  const std::string here = secure::edition_detect();
  // Which of the two words comes out depends on whether the tests run in a desktop session.
  EXPECT_TRUE(here == "cli" || here == "server") << here;
}

TEST(TestDevice, Flag) {
  // Unset, empty and exactly "0" mean off. Anything else means on, even "00" and "false".
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"0", false},
                                                {"00", true},     {"1", true}, {"yes", true},
                                                {"false", true}};
  for (auto [value, want] : cases) {
    if (value == nullptr) {
      unsetenv("QUORLET_TEST_DEVICE");
    } else {
      setenv("QUORLET_TEST_DEVICE", value, 1);
    }
    EXPECT_EQ(secure::test_device_flag(), want) << (value ? value : "unset");
  }
  // The last row leaves the flag on, and later tests in the same process would see it.
  unsetenv("QUORLET_TEST_DEVICE");
}

}  // namespace
}  // namespace tamba::core
