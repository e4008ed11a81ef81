// Outside bytes into the rendezvous record readers (from a parsed value),
// the sync blob's plaintext readers and the push opener: every input either
// reads or fails cleanly, and what the writers print reads back to the same
// record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "tamba-core/service/push/open.hpp"
#include "tamba-core/service/service_records/records.hpp"
#include "tamba-core/service/service_records/sync_read.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-crypto/seal.hpp"

namespace {

using namespace tamba::core::service_records;

void values(std::string_view text) {
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return;
  (void)rendezvous_from_json_value(v);
  (void)pair_find_reply_from_json_value(v);
  (void)key_request_from_json_value(v);
  (void)key_requests_reply_from_json_value(v);
  (void)account_info_from_json_value(v);
  (void)relay_pick_from_json_value(v);
  (void)feedback_push_from_json_value(v);
  (void)feedback_message_from_json_value(v);
  (void)feedback_attachment_from_json_value(v);
  (void)feedback_thread_from_json_value(v);
}

void texts(std::string_view text) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size());
  // The direct reader only ever agrees with the general one.
  if (auto direct = sync_data_read_direct(text)) {
    auto general = sync_data_from_json_general(text);
    if (!general.ok() || !(*general == *direct)) std::abort();
  }
  if (auto data = sync_data_from_json(bytes); data.ok()) {
    std::string again = sync_data_to_json(*data);
    auto back =
        sync_data_from_json({reinterpret_cast<const std::uint8_t*>(again.data()), again.size()});
    if (!back.ok() || !(*back == *data)) std::abort();
  }
  if (auto names = device_names_from_json(text); names.ok()) {
    auto back = device_names_from_json(device_names_to_json(*names));
    if (!back.ok() || !(*back == *names)) std::abort();
  }
  if (auto removed = removed_list_from_json(text); removed.ok()) {
    auto back = removed_list_from_json(removed_list_to_json(*removed));
    if (!back.ok() || !(*back == *removed)) std::abort();
  }
  if (auto strings = string_list_from_json(text); strings.ok()) {
    auto back = string_list_from_json(string_list_to_json(*strings));
    if (!back.ok() || !(*back == *strings)) std::abort();
  }
}

void push(std::string_view text) {
  static const tamba::crypto::DeviceIdentity identity = tamba::crypto::identity_generate();
  static const tamba::crypto::PublicKey key = tamba::crypto::identity_generate().ed25519_public();
  static const std::string id = tamba::crypto::key_fingerprint(key);
  (void)tamba::core::push::open_push_payload(identity, key, id, text);
  // The same bytes as a box that opens, so the content decoder and the
  // sender and signature checks see them too.
  std::string label = std::string(tamba::core::push::kPushLabel) + id;
  auto box = tamba::crypto::sealed_seal(identity.x25519_public(), tamba::crypto::as_bytes(text),
                                        tamba::crypto::as_bytes(label));
  if (!box.ok()) std::abort();
  auto opened = tamba::core::push::open_push_payload(
      identity, key, id,
      tamba::crypto::base64_encode(*box, tamba::crypto::Base64::standard_padded));
  if (opened.ok()) std::abort();  // nothing random carries the computer's signature
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      values(text);
      break;
    case 1:
      texts(text);
      break;
    default:
      push(text);
      break;
  }
  return 0;
}
