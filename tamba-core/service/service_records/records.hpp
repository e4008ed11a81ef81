// The JSON records of the rendezvous service and of the account sync: the
// typed replies, the three setting lists and the sync blob's plaintext.
// Readers take a parsed value or JSON text; writers print compact JSON with
// members in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tamba-base/error.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::service_records {

struct Rendezvous {
  std::string token;
  std::string relay;
  std::string device_id;
  std::string relay_cert;
  bool relay_provisional = false;
  bool operator==(const Rendezvous&) const = default;
};

struct KeyRequest {
  std::string device_id;
  std::string ed25519;
  std::string x25519;
  std::string commit;
  std::int64_t kind = 0;
  std::string platform;
  bool operator==(const KeyRequest&) const = default;
};

struct AccountDevice {
  std::string id;
  std::int64_t kind = 0;
  std::string platform;
  std::string model;
  std::int64_t last_seen_at = 0;
  bool online = false;
  bool me = false;
  std::string name;
  bool operator==(const AccountDevice&) const = default;
};

struct RelayPick {
  std::string relay;
  bool provisional = false;
  bool operator==(const RelayPick&) const = default;
};

struct AccountInfo {
  bool signed_in = false;
  std::string account_id;
  std::string email;
  bool has_password = false;
  std::vector<AccountDevice> devices;
  bool operator==(const AccountInfo&) const = default;
};

struct Removed {
  std::string device_id;
  std::int64_t at_ms = 0;
  bool operator==(const Removed&) const = default;
};

struct DeviceName {
  std::string device_id;
  std::string name;
  std::int64_t at_ms = 0;
  std::string ed25519;
  std::string sig;
  bool operator==(const DeviceName&) const = default;
};

struct SyncComputer {
  std::string device_id;
  std::string name;
  std::int32_t kind = 0;
  std::string ed25519;
  std::string x25519;
  std::string last_addr;
  std::int64_t added_ms = 0;
  bool operator==(const SyncComputer&) const = default;
};

struct SyncData {
  std::vector<SyncComputer> computers;
  std::vector<Removed> removed;
  std::vector<DeviceName> names;
  bool operator==(const SyncData&) const = default;
};

namespace v1 = tamba::proto::v1;

template <class T>
using JsonResult = tamba::Result<T>;

// From a parsed value.
JsonResult<Rendezvous> rendezvous_from_json_value(boost::json::value value);
JsonResult<std::vector<Rendezvous>> pair_find_reply_from_json_value(boost::json::value value);
JsonResult<KeyRequest> key_request_from_json_value(boost::json::value value);
JsonResult<std::vector<KeyRequest>> key_requests_reply_from_json_value(boost::json::value value);
JsonResult<AccountInfo> account_info_from_json_value(boost::json::value value);
JsonResult<RelayPick> relay_pick_from_json_value(boost::json::value value);
JsonResult<v1::FeedbackPush> feedback_push_from_json_value(boost::json::value value);
JsonResult<v1::FeedbackMessage> feedback_message_from_json_value(boost::json::value value);
JsonResult<v1::FeedbackAttachment> feedback_attachment_from_json_value(boost::json::value value);
JsonResult<v1::FeedbackThread> feedback_thread_from_json_value(boost::json::value value);

// From and to JSON text.
JsonResult<SyncData> sync_data_from_json(std::span<const std::uint8_t> text);
// The general reader alone (every form, every error text); the one above
// takes a direct path for the common form first.
JsonResult<SyncData> sync_data_from_json_general(std::string_view text);
std::string sync_data_to_json(const SyncData& data);
// Appends the record's text and then `spare` bytes of room to `out` (a
// sealer's tag); the text's bytes in `out`.
std::span<std::uint8_t> sync_data_to_json_append(const SyncData& data,
                                                 std::vector<std::uint8_t>& out, std::size_t spare);
JsonResult<std::vector<DeviceName>> device_names_from_json(std::string_view text);
std::string device_names_to_json(const std::vector<DeviceName>& names);
JsonResult<std::vector<Removed>> removed_list_from_json(std::string_view text);
std::string removed_list_to_json(const std::vector<Removed>& list);
JsonResult<std::vector<std::string>> string_list_from_json(std::string_view text);
std::string string_list_to_json(const std::vector<std::string>& list);
std::string removed_to_json(const Removed& removed);

}  // namespace tamba::core::service_records
