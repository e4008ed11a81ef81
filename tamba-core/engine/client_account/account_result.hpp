// The one result by which every account task reports back to the owner of
// the account state, and the account status that owner publishes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/net/secure/handshake.hpp"
#include "tamba-core/service/service_records/records.hpp"
#include "tamba-core/service/store/store.hpp"

namespace tamba::core::client_account {

// (code, user text) of a failed call.
struct AccountError {
  std::string code, text;
  bool operator==(const AccountError&) const = default;
};

struct SignInReply {
  std::string email, account_id;
  bool first_device = false, created = false, has_password = false;
};

struct KeyGrantEnvelope {
  std::string from, sealed;
};

enum class AccountResultKind : std::uint8_t {
  check,
  code_sent,
  signed_in,
  password_changed,
  deleted,
  account_record,
  key_requests,
  key_grants,
  sync_data,
  logged_out,
  message,
  joined,  // the join by voucher: the computer's row, or a failure
};

struct AccountResult {
  AccountResultKind kind = AccountResultKind::message;
  std::optional<AccountError> error;
  std::string email;  // check: the e-mail asked about; code sent: the reply's
  bool exists = false, has_password = false;
  SignInReply sign_in;
  service_records::AccountInfo account;
  std::vector<service_records::KeyRequest> key_requests;
  std::vector<KeyGrantEnvelope> grants;
  service_records::SyncData sync;
  std::string message;
  std::string device_id;                     // joined: the computer
  std::optional<core::store::PeerRow> peer;  // joined: what to store
  // joined: the secure channel the join made, to be kept as the computer's
  // link, and its route word
  std::shared_ptr<core::secure::HandshakeOutcome> link;
  std::string route;
};

struct KeyRequestShown {
  std::string id, name;
  std::int64_t at_ms = 0;
  bool operator==(const KeyRequestShown&) const = default;
};

struct AccountStatus {
  std::string email, sync_state, link_code, code_sent_to;
  std::vector<service_records::AccountDevice> devices;
  std::vector<KeyRequestShown> key_requests;
  std::string error, error_code, check_email, done;
  bool signed_in = false, busy = false, has_password = false, check_exists = false,
       check_has_password = false;
};

}  // namespace tamba::core::client_account
