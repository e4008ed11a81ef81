// The owner of the account state on the client engine's actor: it starts
// the account tasks, takes their results and alone changes the account
// status, the account settings and the peers learnt from the account's
// sync data.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/engine/client_account/account_result.hpp"
#include "tamba-core/engine/client_account/account_tasks.hpp"
#include "tamba-core/engine/client_account/join.hpp"
#include "tamba-core/service/account/sync_crypto.hpp"
#include "tamba-core/service/control/control_frames.hpp"
#include "tamba-core/service/store/store.hpp"

namespace tamba::core::client_account {

class AccountOwner {
 public:
  // Each task the owner starts hands its result to `post`; the results are
  // to come back to `handle` on the owner's own task.
  AccountOwner(store::sql::Db& store, crypto::DeviceIdentity identity, Client client,
               std::string device_name, ResultSender post);

  void check(std::string email);
  void send_code(std::string email, std::string_view purpose);
  void login_start(std::string email) { send_code(std::move(email), "sign_in"); }
  void login_verify(std::string email, std::string code);
  void verify_set_password(std::string email, std::string code, std::string password);
  void sign_in_password(std::string email, std::string password);
  void change_password(std::string current, std::string next);
  void logout();
  void delete_account();
  void remove_device(std::string device_id);
  void refresh();
  void approve(std::string_view link_code);
  void decline(std::string request_id);
  void sync_status_refresh();
  void sync_removed_save(std::string device_id);
  // An account step of the control connection, applied as it arrives (the
  // greeting's too); other kinds change nothing.
  void control_step(const control::ControlEvent& event);
  // Joins a computer of the account that this device holds a voucher for
  // and has not paired itself; false (nothing started) otherwise.
  bool connect_sync(std::string device_id);
  // The joined computer was stored by the caller: its voucher is spent and
  // the sync status refreshed. A join that failed shows its text.
  void joined(const std::string& device_id);
  void join_failed(const std::string& device_id, std::string text);

  // An account task's result.
  void handle(AccountResult result);

  const AccountStatus& status() const { return status_; }
  // Every published status, oldest first.
  const std::vector<AccountStatus>& published() const { return published_; }
  // Computers learnt from the sync data that this device has not paired.
  const std::map<std::string, std::string>& not_paired() const { return not_paired_; }
  std::optional<crypto::Secret32> held_key() const;
  // Whether computers were stored or joined since the last call: the link
  // table is to be read from the store again.
  bool take_peers_changed() { return std::exchange(peers_changed_, false); }

 private:
  bool begin(std::string_view word);
  void fail(std::string_view word, const AccountError& error);
  void publish();
  template <class T>
  void spawn(rt::Task<T> task);
  std::string setting(std::string_view key) const;
  void set(std::string_view key, std::string_view value);
  void sync_state_clear(bool keep_key);
  void after_sign_in(const SignInReply& reply);
  void take_account_record(const service_records::AccountInfo& info);
  void take_key_requests(std::vector<service_records::KeyRequest> requests);
  void take_grants(const std::vector<KeyGrantEnvelope>& grants);
  void take_sync_data(const service_records::SyncData& data);
  void names_apply();
  void take_joined(const AccountResult& r);
  std::optional<account::LinkSecret> stored_link_secret() const;
  void load_stored();

  core::store::sql::Db& store_;
  crypto::DeviceIdentity identity_;
  Client client_;
  std::string device_name_;
  AccountStatus status_;
  std::vector<AccountStatus> published_;
  std::vector<service_records::KeyRequest> pending_;
  std::map<std::string, std::string> not_paired_;
  bool peers_changed_ = false;
  ResultSender sender_;
};

}  // namespace tamba::core::client_account
