/*
 * Checks how a scanned or pasted pairing code is turned into keys, an id, a token and optional
 * details, and which error comes back when it cannot be. The fixture makes a real identity and
 * encodes its parts, so the id in a code truly matches its keys. Tests then append, replace or
 * leave out query fields and compare the parsed values or the error text. The percent decoder and
 * the address list parser are also called directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamba-core/net/secure/codes.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/lib.hpp"

namespace tamba::core {
namespace {

using crypto::Base64;
using crypto::base64_encode;

// The members initialise in the order they are declared, and the later ones use the earlier: the
// identity gives the keys, and the keys give the encoded fields and the id. Keep that order when
// adding to them.
struct PairCodeFixture : ::testing::Test {
  crypto::DeviceIdentity computer = crypto::identity_generate();
  crypto::PeerKeys keys = crypto::identity_public_keys(computer);
  std::string e = base64_encode(keys.ed25519, Base64::url_unpadded);
  std::string k = base64_encode(keys.x25519, Base64::url_unpadded);
  std::string id = crypto::key_fingerprint_of(keys);
  std::string t = base64_encode(std::vector<std::uint8_t>{1, 2, 3, 4, 5}, Base64::url_unpadded);

  // Holds just the required fields, so a test can append optional ones or repeat a field to
  // override it.
  std::string full() const {
    return "quorlet://pair?v=1&e=" + e + "&k=" + k + "&id=" + id + "&t=" + t;
  }
  // Folds success into the text "ok", so a code that parses by mistake shows up as a plain
  // mismatch in a table of messages.
  std::string error_of(const std::string& text) const {
    auto r = secure::pairing_code_parse(text);
    return r.ok() ? "ok" : r.error().message();
  }
};

TEST_F(PairCodeFixture, FullCodeParses) {
  // Mixes the encodings on purpose: both the plus sign and %20 in the name become spaces, the
  // hyphen in the claim code is dropped, and the access value loses its underscore but keeps its
  // hyphen.
  auto r = secure::pairing_code_parse(
      full() + "&n=Desk+Top%20PC&a=1.2.3.4:5&r=https%3A%2F%2Frelay&c=123-456&x=ab_c-D&m=hi");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, "1");
  EXPECT_EQ(r->keys, keys);
  EXPECT_EQ(r->device_id, id);
  EXPECT_EQ(r->token, (crypto::SecretBytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(r->name, "Desk Top PC");
  ASSERT_EQ(r->addrs.size(), 1u);
  EXPECT_EQ(r->addrs[0].to_string(), "1.2.3.4:5");
  EXPECT_EQ(r->relay, "https://relay");
  EXPECT_EQ(std::string(r->code.begin(), r->code.end()), "123456");
  EXPECT_EQ(r->access, "abc-D");
  EXPECT_EQ(r->extra, "hi");
}

TEST_F(PairCodeFixture, FailureOrder) {
  const std::string p = "quorlet://pair?";
  // Valid base64 for 31 bytes, so it gets through decoding and fails on the key's length.
  const std::string bad_key = base64_encode(std::vector<std::uint8_t>(31, 9), Base64::url_unpadded);
  // Most entries break several rules at once to fix which error is reported. The prefix comes
  // first, then decoding, version, presence of both keys, their length and presence of the id. For
  // example, an undecodable token together with v=2 reports the base64 error. Swapping the two
  // keys leaves both at a valid length, so it is the id that no longer fits.
  const std::pair<std::string, const char*> cases[] = {
      {"", "not a pairing code"},
      {"QUORLET://PAIR?v=1", "not a pairing code"},
      {"quorlet://pair/v=1", "not a pairing code"},
      {p, "unsupported pairing code version"},
      {p + "v=01&e=" + e + "&k=" + k + "&id=" + id + "&t=" + t, "unsupported pairing code version"},
      {p + "v=2&e=" + e + "&k=" + k + "&id=" + id + "&t=" + t, "unsupported pairing code version"},
      {p + "v", "unsupported pairing code version"},
      {p + "v=1", "missing key"},
      {p + "v=1&e=" + e, "missing key"},
      {p + "v=1&k=" + k + "&id=" + id + "&t=" + t, "missing key"},
      {p + "v=1&e=" + bad_key + "&k=" + k, "bad key material"},
      {p + "v=1&e=" + e + "&k=" + bad_key + "&id=" + id, "bad key material"},
      {p + "v=1&e=" + e + "&k=" + k, "missing id"},
      {p + "v=1&e=" + e + "&k=" + k + "&id=AAAAAAAAAAAAAAAA&t=" + t,
       "pairing code is inconsistent"},
      {p + "v=1&e=" + k + "&k=" + e + "&id=" + id + "&t=" + t, "pairing code is inconsistent"},
      {p + "v=1&e=" + e + "&k=" + k + "&id=" + id, "missing token"},
      // A decoding error wins over every later check, wherever it stands.
      {p + "t=!!&v=2", "bad base64"},
      {p + "v=1&e=" + e + "=&k=" + k + "&id=" + id + "&t=" + t, "bad base64"},
      {p + "n=%4", "bad escape"},
      {p + "v=1&a=%zz", "bad escape"},
      {p + "m=%ff", "bad utf-8"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(text), want) << text;
}

TEST_F(PairCodeFixture, LowerCaseIdIsInconsistent) {
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An id made of digits alone would be unchanged by lowering and the test would prove nothing, so
  // it stops here in that case.
  ASSERT_NE(lower, id);
  EXPECT_EQ(error_of("quorlet://pair?v=1&e=" + e + "&k=" + k + "&id=" + lower + "&t=" + t),
            "pairing code is inconsistent");
}

TEST_F(PairCodeFixture, SurroundingWhiteSpaceIsIgnored) {
  // Spaces, tabs and line ends around the code are what copying it tends to add.
  for (const std::string& text : {full() + "\n", "   " + full(), "\t" + full() + " \r\n"}) {
    auto r = secure::pairing_code_parse(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->device_id, id);
  }
}

TEST_F(PairCodeFixture, LastOccurrenceWinsAndUnknownKeysAreIgnored) {
  const std::string second = base64_encode(std::vector<std::uint8_t>{9, 9}, Base64::url_unpadded);
  // The second token replaces the one in the full code. The unknown key, the empty piece between
  // two ampersands and the value without a name are passed over without an error.
  auto r = secure::pairing_code_parse(full() + "&t=" + second + "&zz=1&&=x&n=a&n=b");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token, (crypto::SecretBytes{9, 9}));
  EXPECT_EQ(r->name, "b");
}

TEST_F(PairCodeFixture, ValueCleaning) {
  struct Case {
    std::string query;
    // A pointer to member lets one table check different string fields of the parsed code.
    std::string secure::PairingCode::*field;
    std::string want;
  };
  // Six characters over the 64 that are kept.
  const std::string long_access(70, 'a');
  std::string long_extra;
  // Each character takes two bytes, so the text is 600 bytes long. The expected result is the
  // first 254 characters, 508 bytes, which shows that the cut falls between characters and does
  // not split one.
  for (int i = 0; i < 300; ++i) long_extra += "\xc3\xa9";  // é
  const Case cases[] = {
      {"n=a+b%20c", &secure::PairingCode::name, "a b c"},
      {"n=%E4%BD%A0", &secure::PairingCode::name, "\xe4\xbd\xa0"},
      {"x=ab%20cd!-9", &secure::PairingCode::access, "abcd-9"},
      {"x=" + long_access, &secure::PairingCode::access, std::string(64, 'a')},
      {"m=a%01b%7Fc%C2%85d%0Ae", &secure::PairingCode::extra, "abcde"},
      {"m=" + long_extra, &secure::PairingCode::extra, long_extra.substr(0, 254 * 2)},
      {"r=relay.example%3A443", &secure::PairingCode::relay, "relay.example:443"},
  };
  for (const Case& c : cases) {
    // The field under test follows a complete code, so the required checks pass and just the
    // cleaning matters.
    auto r = secure::pairing_code_parse(full() + "&" + c.query);
    ASSERT_TRUE(r.ok()) << c.query;
    EXPECT_EQ((*r).*c.field, c.want) << c.query;
  }
  // The claim code keeps its digits only, without percent-decoding.
  const std::pair<std::string, std::string> codes[] = {
      {"123-456", "123456"}, {"123 456", "123456"}, {"12%203", "12203"}, {"abc", ""}};
  // Because escapes are not decoded here, 12%203 keeps the digits of the escape itself and gives
  // 12203, not 123.
  for (const auto& [value, want] : codes) {
    auto r = secure::pairing_code_parse(full() + "&c=" + value);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->code.begin(), r->code.end()), want) << value;
  }
}

TEST(PairCodePercentDecode, Escapes) {
  // Decoding makes a single pass: %2B becomes a plus sign and is not then turned into a space. Hex
  // digits may be in either case.
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"a+b", "a b"}, {"%20", " "}, {"%41%6a", "Aj"}, {"%2B", "+"}, {"100%25", "100%"}};
  for (auto [in, want] : good) {
    auto r = secure::percent_decode(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // Covers escapes cut short by the end of the text and those with a non-hex character in either
  // position.
  for (const char* in : {"%", "%4", "a%4", "%g0", "%0g", "%%"}) {
    auto r = secure::percent_decode(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), "bad escape") << in;
  }
  // The escape itself is well formed, but the byte starts a two-byte sequence that never ends, so
  // the decoded text is refused.
  EXPECT_FALSE(secure::percent_decode("%c3").ok());  // cut-off UTF-8
}

TEST(PairCodeAddrList, SkipsWhatIsNotAnAddress) {
  // The word and the empty entry are skipped without spoiling their neighbours, and the order of
  // the rest is kept.
  const auto addrs = secure::parse_addr_list("192.168.1.5:47821,nonsense,,[fe80::1]:9000");
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].to_string(), "192.168.1.5:47821");
  EXPECT_EQ(addrs[1].to_string(), "[fe80::1]:9000");
  // Each entry breaks one rule: no port or an empty one, a port above 65535 or with a letter in
  // it, three octets, IPv6 without brackets or without the colon after them, and a host name where
  // a numeric address is needed.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3:80", "::1:80", "[::1]80",
                          "[::1]:", "host:80", "1.2.3.4:8a"}) {
    EXPECT_TRUE(secure::parse_addr_list(bad).empty()) << bad;
  }
  // The highest port is still accepted, next to the 65536 refused above.
  EXPECT_EQ(secure::parse_addr_list("[::1]:65535")[0].port, 65535);
}

}  // namespace
}  // namespace tamba::core
