// Account sync cryptography: link codes, commitments, the stored key,
// grants between devices, vouchers, the sync blob and signed device names.
#include <gtest/gtest.h>

#include "tamba-core/service/account/sync_crypto.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/seal.hpp"
#include "tamba-crypto/xaead.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::core::account {
namespace {

namespace v1 = proto::v1;
using crypto::Base64;

// Equal fills give equal keys, so a test can rebuild the right key at will, and a different fill
// serves as the wrong key, as key_of(6) does against a blob sealed with key_of(5).
Secret32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Secret32(bytes);
}

TEST(SyncCrypto, LinkCodeText) {
  // The two extremes fix the alphabet and the length: each character carries 5 bits, 0 as '0' and
  // 31 as 'Z', so 16 characters hold the 80 bits of a 10-byte secret.
  LinkSecret zeros{}, ones{};
  ones.fill(0xFF);
  EXPECT_EQ(link_code_encode(zeros), std::string(16, '0'));
  EXPECT_EQ(link_code_encode(ones), std::string(16, 'Z'));
  for (int i = 0; i < 20; ++i) {
    LinkSecret s = link_secret_new();
    auto back = link_code_parse(link_code_encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  LinkSecret s = link_secret_new();
  std::string code = link_code_encode(s);
  std::string lower;
  for (char c : code)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string grouped = code.substr(0, 4) + "-" + code.substr(4, 4) + " " + code.substr(8);
  // Case, dashes, spaces, a trailing newline and the link form must not matter, since people type
  // or paste the code by hand. An empty parse result never equals s, so a refusal fails here too.
  for (const std::string& text : {lower, grouped, "  " + code + "\n", "quorlet://link?c=" + code})
    EXPECT_EQ(link_code_parse(text), s) << text;
  // Look-alike letters are read as digits: i and l in either case as 1, o as 0. The first text
  // therefore becomes four 1s and twelve 0s.
  EXPECT_EQ(link_code_parse("iIlLoO0000000000"), link_code_parse("1111000000000000"));
  // U has no value in the alphabet. The text has the right length, so it is the letter that gets
  // it refused.
  EXPECT_FALSE(link_code_parse("U000000000000000"));
  EXPECT_FALSE(link_code_parse(std::string(15, '0')));
  EXPECT_FALSE(link_code_parse(std::string(17, '0')));
  EXPECT_FALSE(link_code_parse("other://link?c=" + code));
  // The accented letter makes 16 characters but 17 bytes in UTF-8, and none of its bytes belongs
  // to the alphabet.
  EXPECT_FALSE(link_code_parse("é" + code.substr(1)));
}

TEST(SyncCrypto, DerivedValuesAreLabelledDigests) {
  auto key = key_of(7);
  // The digest input is built by hand: the label in bytes 0 to 19, then the 32 key bytes, all 7,
  // which makes 52. A label of another length would shift the key and change the digest.
  std::array<std::uint8_t, 52> auth_input{};
  std::string_view label = kSyncAuthLabel;
  std::copy(label.begin(), label.end(), auth_input.begin());
  std::fill(auth_input.begin() + 20, auth_input.end(), 7);
  EXPECT_EQ(sync_auth_derive(key), crypto::sha256({auth_input}));
  auto a = crypto::identity_generate();
  LinkSecret s{};
  s.fill(1);
  auto keys = crypto::identity_public_keys(a);
  // The hash covers the secret and both public keys of the device, so it fits no other device.
  // Prefix and order are part of the value: swapping two parts gives another hash.
  EXPECT_EQ(sync_label_hash(s, keys),
            crypto::sha256({crypto::as_bytes("quorlet/link/v1"), s, keys.ed25519, keys.x25519}));
}

TEST(SyncCrypto, StoredKeyOpensOnlyOnItsDevice) {
  auto a = crypto::identity_generate();
  auto b = crypto::identity_generate();
  auto key = key_of(9);
  std::string stored = sync_key_seal(a, key);
  EXPECT_EQ(stored.size(), 108u);
  auto back = sync_key_check(a, stored);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == key);
  EXPECT_FALSE(sync_key_check(b, stored));
  EXPECT_FALSE(sync_key_check(a, "not base64!"));
  // These boxes are sealed to the right device under the right label, so they open. Only the check
  // for exactly 32 bytes of content can refuse them.
  for (std::size_t n : {31u, 33u}) {
    std::vector<std::uint8_t> content(n, 1);
    auto box = crypto::sealed_seal(a.x25519_public(), content, crypto::as_bytes(kSyncKeyLabel));
    ASSERT_TRUE(box.ok());
    EXPECT_FALSE(sync_key_check(a, crypto::base64_encode(*box, Base64::standard_padded))) << n;
  }
}

TEST(SyncCrypto, GrantOpensOnlyForItsPair) {
  auto a = crypto::identity_generate();
  auto b = crypto::identity_generate();
  auto c = crypto::identity_generate();
  v1::SyncGrant grant;
  grant.sync_key = proto::Bytes::copy(key_of(3).span());
  grant.link_secret = proto::Bytes::copy(std::vector<std::uint8_t>(10, 4));
  auto sealed = sync_grant_seal(a, crypto::identity_public_keys(b), grant);
  ASSERT_TRUE(sealed.ok());
  auto opened = sync_grant_open(b, crypto::identity_device_id(a), *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, grant);
  // Naming the wrong sender fails just as opening on the wrong device does, and with the same
  // message: the grant is bound to both ends.
  EXPECT_EQ(sync_grant_open(b, crypto::identity_device_id(c), *sealed).error().message(),
            "cannot open the grant");
  EXPECT_EQ(sync_grant_open(c, crypto::identity_device_id(a), *sealed).error().message(),
            "cannot open the grant");
  EXPECT_FALSE(sync_grant_open(b, crypto::identity_device_id(a), "***").ok());
  // Sealing takes a key of any length, here 16 bytes; it is the opening side that insists on the
  // length, once the box itself has opened.
  grant.sync_key = proto::Bytes::copy(std::vector<std::uint8_t>(16, 1));
  auto short_key = sync_grant_seal(a, crypto::identity_public_keys(b), grant);
  ASSERT_TRUE(short_key.ok());
  EXPECT_EQ(sync_grant_open(b, crypto::identity_device_id(a), *short_key).error().message(),
            "bad sync key");
}

TEST(SyncCrypto, VoucherSignedBytes) {
  auto a = crypto::identity_generate();
  auto b = crypto::identity_generate();
  auto v = sync_voucher_make(a, "COMPUTER", crypto::identity_public_keys(b), "phone", 1000);
  // A voucher lasts seven days from the time passed in: 7 * 86'400'000 = 604'800'000 ms.
  EXPECT_EQ(v.expires_ms, 1000u + 604'800'000u);
  EXPECT_EQ(v.issuer_id, crypto::identity_device_id(a));
  EXPECT_TRUE(
      crypto::verify_signature(a.ed25519_public(), voucher_signed_bytes(v), v.sig.span()).ok());
  // The expiry is changed after signing only to make the byte layout easy to read: it comes last,
  // as 8 bytes with the highest first, so 1 ends in a single 01. The signature no longer matches
  // from here on.
  v.expires_ms = 1;
  auto bytes = voucher_signed_bytes(v);
  std::vector<std::uint8_t> tail(bytes.end() - 8, bytes.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  std::string head(bytes.begin(), bytes.begin() + 28);
  EXPECT_EQ(head, "quorlet/voucher/v1|COMPUTER|");
  EXPECT_EQ(bytes.size(), 19u + 8 + 1 + 64 + 5 + 1 + 16 + 1 + 8);
}

TEST(SyncCrypto, BlobSealAndOpen) {
  auto key = key_of(5);
  service_records::SyncData data;
  data.computers.push_back({"D", "box", 1, "e", "x", "", 0});
  // Escapes make the text longer than its members: the blob still holds
  // exactly the nonce, the compact text sealed, and the tag.
  data.computers.push_back({"E", "say \"hi\"\n\x01", 2, "e", "x", "", 0});
  // Each call takes a fresh nonce, so the same data under the same key gives different blobs, and
  // both must open.
  auto one = sync_blob_encrypt(key, data);
  auto two = sync_blob_encrypt(key, data);
  EXPECT_NE(one, two);
  const std::string text = service_records::sync_data_to_json(data);
  ASSERT_EQ(one.size(), crypto::kXNonceSize + text.size() + crypto::kXTagSize);
  // Opening by hand fixes the layout: the nonce in front, then the sealed text with its tag, with
  // the label as associated data.
  auto plain = crypto::xaead_open(
      key, std::span<const std::uint8_t, crypto::kXNonceSize>(one.data(), crypto::kXNonceSize),
      std::span<const std::uint8_t>(one).subspan(crypto::kXNonceSize),
      crypto::as_bytes(kSyncBlobLabel));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), text);
  for (const auto& blob : {one, two}) {
    auto back = sync_blob_decrypt(key, blob);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
  }
  // Nonce and tag alone take 40 bytes. 39 is refused by length; 40 zero bytes pass that check as
  // an empty text and then fail on the tag.
  EXPECT_EQ(sync_blob_decrypt(key, std::vector<std::uint8_t>(39)).error().message(),
            "blob too short");
  EXPECT_EQ(sync_blob_decrypt(key, std::vector<std::uint8_t>(40)).error().message(),
            "cannot decrypt the sync data (wrong key?)");
  EXPECT_EQ(sync_blob_decrypt(key_of(6), one).error().message(),
            "cannot decrypt the sync data (wrong key?)");
}

TEST(SyncCrypto, DeviceNames) {
  auto a = crypto::identity_generate();
  // 70 letters of two bytes each are cut to 64 characters, not to a number of bytes, which leaves
  // 128 bytes and no split letter.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "é";
  auto entry = sign_device_name(a, seventy, 1000);
  EXPECT_EQ(entry.name.size(), 128u);
  // Unpadded base64 turns the 32-byte key into 43 characters and the 64-byte signature into 86.
  EXPECT_EQ(entry.ed25519.size(), 43u);
  EXPECT_EQ(entry.sig.size(), 86u);
  EXPECT_TRUE(verify_device_name(entry, 1000));
  // A name may be signed up to one day ahead of the reader's clock, the limit included; one
  // millisecond more is refused. Age has no such limit, as the check a hundred years on shows.
  EXPECT_TRUE(verify_device_name(entry, 1000 - 86'400'000));
  EXPECT_FALSE(verify_device_name(entry, 1000 - 86'400'001));
  EXPECT_TRUE(verify_device_name(entry, 1000 + 100LL * 365 * 86'400'000));
  // Each change starts from a fresh copy of the valid entry and keeps the old signature, so name,
  // time and device id are each shown to be bound on their own.
  auto changed = entry;
  changed.name = "other";
  EXPECT_FALSE(verify_device_name(changed, 1000));
  changed = entry;
  changed.at_ms = 1001;
  EXPECT_FALSE(verify_device_name(changed, 1000));
  changed = entry;
  changed.device_id = crypto::identity_device_id(crypto::identity_generate());
  EXPECT_FALSE(verify_device_name(changed, 1000));
  changed = entry;
  changed.name += "é";  // 65 characters
  EXPECT_FALSE(verify_device_name(changed, 1000));
  changed = entry;
  // A signature that can't be decoded gives a plain false, like one that doesn't match.
  changed.sig = "***";
  EXPECT_FALSE(verify_device_name(changed, 1000));
}

}  // namespace
}  // namespace tamba::core::account
