/*
 * Builds the signed text of an unpair notice and checks a received one. Signer and verifier each
 * rebuild the same message, one from its own identity and the other from the peer's key
 * fingerprint, so the signature holds only if both arrive at the same id, text and number.
 */
#include "tamba-core/net/secure/unpair.hpp"

#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/primitives.hpp"

namespace tamba::core {
namespace secure {

namespace {

std::string unpair_message(std::string_view device_id, std::string_view text,
                           std::uint64_t number) {
  std::string message(kUnpairLabel);
  message.append(device_id).append("|").append(text).append("|").append(std::to_string(number));
  return message;
}

}  // namespace

std::string unpair_proof(const crypto::DeviceIdentity& identity, std::string_view peer_text,
                         std::uint64_t number) {
  const std::string message =
      unpair_message(crypto::identity_device_id(identity), peer_text, number);
  const crypto::Signature sig = crypto::identity_sign(identity, crypto::as_bytes(message));
  return crypto::base64_encode(sig, crypto::Base64::standard_padded);
}

bool unpair_notice_valid(const crypto::PeerKeys& peer_keys, std::string_view text,
                         std::uint64_t number, std::string_view signature_text,
                         std::uint64_t last_number) {
  // Equal numbers are refused too, so a notice cannot be accepted twice once the caller has stored
  // its number: with last_number 7, 7 fails and 8 goes on.
  if (number <= last_number) return false;
  const auto sig = crypto::base64_decode(signature_text, crypto::Base64::standard_padded);
  if (!sig) return false;
  const std::string message = unpair_message(crypto::key_fingerprint_of(peer_keys), text, number);
  return crypto::verify_with_peer_key(peer_keys, crypto::as_bytes(message), *sig).ok();
}

}  // namespace secure
}  // namespace tamba::core
