/*
 * Opens one push payload by peeling its layers: base64, the seal to this device, the encoded
 * record and the computer's signature. The caller's key is first tied to the computer id, and that
 * id is then checked against the label and the decoded record.
 */
#include "tamba-core/service/push/open.hpp"

#include <string>

#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-crypto/seal.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::push {

namespace v1 = proto::v1;

tamba::Result<v1::PushContent> open_push_payload(const crypto::DeviceIdentity& identity,
                                                 std::span<const std::uint8_t> computer_key,
                                                 std::string_view computer_id,
                                                 std::string_view payload) {
  if (computer_key.size() != 32) return tamba::Error("unknown sender");
  std::span<const std::uint8_t, 32> key(computer_key.data(), 32);
  // The id must be the fingerprint of the key, so the signature check below also vouches for the
  // id.
  if (crypto::key_fingerprint(key) != computer_id) return tamba::Error("sender mismatch");
  auto box = crypto::base64_decode(payload, crypto::Base64::standard_padded);
  if (!box) return tamba::Error("not base64");
  std::string label(kPushLabel);
  label += computer_id;
  auto plain =
      crypto::sealed_open(crypto::identity_x25519_secret(identity), *box, crypto::as_bytes(label));
  if (!plain) return tamba::Error("cannot decrypt");
  auto content = proto::decode_push_content(*plain);
  if (!content) return tamba::Error(content.error().to_string());
  if (content->computer_id != computer_id) return tamba::Error("sender mismatch");
  // Copied before the move because the signature is about to be stripped from the working record,
  // while the caller gets the record whole.
  v1::PushContent kept = *content;
  v1::PushContent working = std::move(content).value();
  proto::Bytes sig = std::move(working.sig);
  // A signature cannot cover itself, so the field is emptied before encoding again.
  working.sig = proto::Bytes();
  // The signature covers our own canonical encoding of the decoded fields.
  auto signed_bytes = proto::encode_push_content(working);
  if (!crypto::verify_signature(key, signed_bytes, sig.span()).ok())
    return tamba::Error("not signed by that computer");
  return kept;
}

}  // namespace tamba::core::push
