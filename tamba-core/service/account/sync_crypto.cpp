/*
 * Holds the cryptographic steps by which devices of an account link up and share sync data. A link
 * secret travels as a typed code, the sync key is kept sealed to the device's own key or sent to
 * another device inside a sealed grant, and that key encrypts the sync blob. Vouchers and device
 * names are signed with the device identity instead. Each pair of operations depends on both sides
 * building the same label, byte layout and base64 variant, so a change on one side must be matched
 * on the other.
 */
#include "tamba-core/service/account/sync_crypto.hpp"

#include "tamba-base/text.hpp"
#include "tamba-core/service/server/ident_text.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/seal.hpp"
#include "tamba-crypto/xaead.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::account {
namespace {

using crypto::as_bytes;
using crypto::Base64;
namespace v1 = proto::v1;

// The order gives the label a direction, sender first. The separator keeps the pairs "a", "bc" and
// "ab", "c" apart, as a|bc and ab|c.
std::string grant_label(std::string_view from, std::string_view to) {
  std::string label(kSyncGrantLabel);
  label += from;
  label += '|';
  label += to;
  return label;
}

// The first 64 scalar values.
std::string cut_name(std::string_view name) {
  std::size_t pos = 0, count = 0;
  // Counting whole scalars keeps the cut from falling inside a multi-byte character: 64 two-byte
  // letters keep all 128 bytes. The loop relies on utf8_next moving pos forward.
  while (pos < name.size() && count < 64) {
    (void)utf8_next(name, pos);
    ++count;
  }
  return std::string(name.substr(0, pos));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    (void)utf8_next(text, pos);
    ++count;
  }
  return count;
}

// Signing and verifying both build their message here. The name goes last, so a '|' inside it does
// not shift the fields before it.
std::string device_name_message(std::string_view device_id, std::int64_t at_ms,
                                std::string_view name) {
  std::string message(kDeviceNameLabel);
  message += device_id;
  message += '|';
  message += std::to_string(at_ms);
  message += '|';
  message += name;
  return message;
}

}  // namespace

LinkSecret link_secret_new() {
  LinkSecret secret{};
  crypto::random_fill(secret);
  return secret;
}

std::string link_code_encode(const LinkSecret& secret) {
  server::u128 value = 0;
  // The first byte ends up most significant. Ten bytes give 80 bits, which is exactly 16 digits of
  // 5 bits, the length link_code_parse insists on.
  for (auto b : secret) value = (value << 8) | b;
  return server::crockford_text(value, 0, 16);
}

// Accepts a bare code or one behind the link prefix, with hyphens and spaces anywhere, in either
// case, and with I, L and O read as the digits they resemble.
std::optional<LinkSecret> link_code_parse(std::string_view text) {
  std::string_view t = trim_space(text);
  if (t.substr(0, kLinkUrlPrefix.size()) == kLinkUrlPrefix) t.remove_prefix(kLinkUrlPrefix.size());
  server::u128 value = 0;
  int kept = 0;
  std::size_t pos = 0;
  while (pos < t.size()) {
    auto c = utf8_next(t, pos);
    if (!c) return std::nullopt;
    char32_t ch = *c;
    if (ch == '-' || ch == ' ') continue;
    if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
    if (ch == 'I' || ch == 'L') ch = '1';
    if (ch == 'O') ch = '0';
    // This must precede the narrowing cast: U+0141 would otherwise be cut to 0x41 and pass as the
    // letter A.
    if (ch > 0x7F) return std::nullopt;
    auto at = server::kCrockford.find(static_cast<char>(ch));
    if (at == std::string_view::npos) return std::nullopt;
    // Stopping at the 17th digit keeps value within 80 bits. Each digit shifts the earlier ones up
    // by five, so digit values 1 and then 2 give 34.
    if (++kept > 16) return std::nullopt;
    value = (value << 5) | at;
  }
  if (kept != 16) return std::nullopt;
  LinkSecret secret{};
  // Unpacks from the last byte backwards, the reverse of the loop in link_code_encode.
  for (int i = 9; i >= 0; --i) {
    secret[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return secret;
}

// Both public keys of the requester go into the digest, so the same secret gives a different hash
// for another device.
Digest sync_label_hash(const LinkSecret& secret, const PeerKeys& requester) {
  return crypto::sha256({as_bytes(kLinkLabel), secret, requester.ed25519, requester.x25519});
}

Digest sync_auth_derive(const Secret32& sync_key) {
  return crypto::sha256({as_bytes(kSyncAuthLabel), sync_key.span()});
}

std::string sync_key_seal(const DeviceIdentity& identity, const Secret32& sync_key) {
  auto own = identity.x25519_public();
  auto box = crypto::sealed_seal(own, sync_key.span(), as_bytes(kSyncKeyLabel));
  // The own key is a valid X25519 point, so sealing to it cannot fail.
  if (!box) crypto::panic("sealing to the own key");
  return crypto::base64_encode(*box, Base64::standard_padded);
}

std::optional<Secret32> sync_key_check(const DeviceIdentity& identity, std::string_view stored) {
  auto box = crypto::base64_decode(stored, Base64::standard_padded);
  if (!box) return std::nullopt;
  auto plain =
      crypto::sealed_open(crypto::identity_x25519_secret(identity), *box, as_bytes(kSyncKeyLabel));
  // The length is checked before the fixed-size span below is made, since that span requires
  // exactly 32 bytes.
  if (!plain || plain->size() != 32) return std::nullopt;
  return Secret32(std::span<const std::uint8_t, 32>(plain->data(), 32));
}

tamba::Result<std::string> sync_grant_seal(const DeviceIdentity& identity, const PeerKeys& receiver,
                                           const v1::SyncGrant& grant) {
  crypto::SecretBytes encoded =
      crypto::secret_from(std::span<const std::uint8_t>(proto::encode_sync_grant(grant)));
  // sync_grant_open rebuilds this label from the sender id it is given and its own device id. The
  // receiver's fingerprint must therefore equal the id that device computes for itself.
  std::string label =
      grant_label(crypto::identity_device_id(identity), crypto::key_fingerprint_of(receiver));
  auto box = crypto::sealed_seal(receiver.x25519, encoded, as_bytes(label));
  // The receiver's key comes from the caller, so a failure is returned as an error, unlike the
  // panic in sync_key_seal.
  if (!box) return crypto::to_error(box.error());
  return crypto::base64_encode(*box, Base64::standard_padded);
}

tamba::Result<v1::SyncGrant> sync_grant_open(const DeviceIdentity& identity,
                                             std::string_view sender_id,
                                             std::string_view sealed_text) {
  auto box = crypto::base64_decode(sealed_text, Base64::standard_padded);
  if (!box) return tamba::Error("invalid base64");
  std::string label = grant_label(sender_id, crypto::identity_device_id(identity));
  auto plain = crypto::sealed_open(crypto::identity_x25519_secret(identity), *box, as_bytes(label));
  if (!plain) return tamba::Error("cannot open the grant");
  auto grant = proto::decode_sync_grant(*plain);
  if (!grant) return tamba::Error(grant.error().to_string());
  if (grant->sync_key.size() != 32) return tamba::Error("bad sync key");
  return std::move(grant).value();
}

// Fixes the exact bytes a voucher signature covers; sig itself is left out because it is computed
// from them.
std::vector<std::uint8_t> voucher_signed_bytes(const v1::Voucher& v) {
  std::vector<std::uint8_t> out;
  auto add = [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
  add(as_bytes(kVoucherLabel));
  add(as_bytes(v.computer_id));
  out.push_back('|');
  add(v.device_ed25519.span());
  add(v.device_x25519.span());
  add(as_bytes(v.device_name));
  out.push_back('|');
  add(as_bytes(v.issuer_id));
  out.push_back('|');
  // Writes the expiry as eight bytes, most significant first, whatever the machine's byte order:
  // 0x0102 becomes six zero bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v.expires_ms >> shift));
  return out;
}

v1::Voucher sync_voucher_make(const DeviceIdentity& identity, std::string_view computer_id,
                              const PeerKeys& device, std::string_view device_name,
                              std::int64_t now_ms) {
  v1::Voucher v;
  v.computer_id = std::string(computer_id);
  v.device_ed25519 = proto::Bytes::copy(device.ed25519);
  v.device_x25519 = proto::Bytes::copy(device.x25519);
  v.device_name = std::string(device_name);
  v.issuer_id = crypto::identity_device_id(identity);
  v.expires_ms = static_cast<std::uint64_t>(now_ms + kVoucherLifetimeMs);
  // Signing comes after the other fields are set, because voucher_signed_bytes reads them from v.
  auto sig = crypto::identity_sign(identity, voucher_signed_bytes(v));
  v.sig = proto::Bytes::copy(sig);
  return v;
}

std::vector<std::uint8_t> sync_blob_encrypt(const Secret32& sync_key,
                                            const service_records::SyncData& data) {
  Secret32 key = sync_key;  // wiped when it goes out of scope
  std::array<std::uint8_t, crypto::kXNonceSize> nonce{};
  // A fresh nonce is needed for every blob, since repeating one under the same key breaks the
  // encryption. It is stored in front because sync_blob_decrypt reads it from there.
  crypto::random_fill(nonce);
  // Nonce, text and tag in one buffer of the exact size; sealed in place.
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  // text points into blob, so blob must not grow before the sealing is done. The extra kXTagSize
  // bytes after the text receive the tag.
  auto text = service_records::sync_data_to_json_append(data, blob, crypto::kXTagSize);
  crypto::xaead_seal_in_place({text.data(), text.size() + crypto::kXTagSize}, key, nonce,
                              as_bytes(kSyncBlobLabel));
  return blob;
}

tamba::Result<service_records::SyncData> sync_blob_decrypt(const Secret32& sync_key,
                                                           std::span<const std::uint8_t> blob) {
  // Guards the fixed-size nonce span and the subspan below, which both need at least that many
  // bytes.
  if (blob.size() < crypto::kXNonceSize + crypto::kXTagSize) return tamba::Error("blob too short");
  Secret32 key = sync_key;
  std::span<const std::uint8_t, crypto::kXNonceSize> nonce(blob.data(), crypto::kXNonceSize);
  auto plain =
      crypto::xaead_open(key, nonce, blob.subspan(crypto::kXNonceSize), as_bytes(kSyncBlobLabel));
  if (!plain) return tamba::Error("cannot decrypt the sync data (wrong key?)");
  return service_records::sync_data_from_json(*plain);
}

service_records::DeviceName sign_device_name(const DeviceIdentity& identity, std::string_view name,
                                             std::int64_t at_ms) {
  service_records::DeviceName entry;
  entry.device_id = crypto::identity_device_id(identity);
  // The signature covers the shortened name, which also keeps the entry within the 64 scalars
  // verify_device_name allows.
  entry.name = cut_name(name);
  entry.at_ms = at_ms;
  auto sig = crypto::identity_sign(
      identity, as_bytes(device_name_message(entry.device_id, at_ms, entry.name)));
  entry.ed25519 = crypto::base64_encode(identity.ed25519_public(), Base64::url_unpadded);
  entry.sig = crypto::base64_encode(sig, Base64::url_unpadded);
  return entry;
}

bool verify_device_name(const service_records::DeviceName& entry, std::int64_t now_ms) {
  auto key = crypto::base64_decode(entry.ed25519, Base64::url_unpadded);
  if (!key) return false;
  auto sig = crypto::base64_decode(entry.sig, Base64::url_unpadded);
  if (!sig) return false;
  if (key->size() != 32) return false;
  // Ties the key carried in the entry to the claimed device: without this test, a valid signature
  // by some other key would pass for device_id.
  if (crypto::key_fingerprint(std::span<const std::uint8_t, 32>(key->data(), 32)) !=
      entry.device_id)
    return false;
  if (scalar_count(entry.name) > 64) return false;
  // Wide arithmetic: a time near the end of the range must not wrap.
  if (static_cast<__int128>(entry.at_ms) > static_cast<__int128>(now_ms) + 86'400'000) return false;
  auto message = device_name_message(entry.device_id, entry.at_ms, entry.name);
  return crypto::verify_signature(*key, as_bytes(message), *sig).ok();
}

}  // namespace tamba::core::account
