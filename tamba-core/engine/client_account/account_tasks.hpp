// The account tasks: each makes its rendezvous calls and posts exactly one
// account result (the sync exchange may post none, see there).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tamba-core/engine/client_account/account_result.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/server/client.hpp"
#include "tamba-crypto/lib.hpp"

namespace tamba::core::client_account {

using Client = std::shared_ptr<server::ServerClient>;
// Where a task posts its result: a channel, or a function that hands it on
// (the client engine's actor takes each as a message of its own).
class ResultSender {
 public:
  ResultSender() = default;
  ResultSender(rt::Sender<AccountResult> channel)  // NOLINT: a channel is a sender
      : post_([tx = std::move(channel)](AccountResult r) { (void)tx.send(std::move(r)); }) {}
  explicit ResultSender(std::function<void(AccountResult)> post) : post_(std::move(post)) {}
  void send(AccountResult r) const {
    if (post_) post_(std::move(r));
  }

 private:
  std::function<void(AccountResult)> post_;
};

// "sign_in" (0), "register" (1) or "reset" (2).
std::string_view purpose_word(int purpose);
int purpose_number(std::string_view word);

rt::Task<> task_check(Client c, std::string email, ResultSender out);
rt::Task<> task_send_code(Client c, std::string email, int purpose, ResultSender out);
rt::Task<> task_sign_in_code(Client c, std::string email, std::string code,
                             std::optional<std::string> new_password, ResultSender out);
rt::Task<> task_sign_in_password(Client c, std::string email, std::string password,
                                 ResultSender out);
rt::Task<> task_change_password(Client c, std::string current, std::string next, ResultSender out);
rt::Task<> task_logout(Client c, ResultSender out);
rt::Task<> task_delete(Client c, std::optional<std::string> auth, ResultSender out);
rt::Task<> task_remove_device(Client c, std::string device_id, std::string auth, ResultSender out);
// GET /v1/account, then the key requests and the grants when asked.
rt::Task<> task_refresh(Client c, bool key_requests, bool grants, ResultSender out);
rt::Task<> task_key_request(Client c, std::string commit);
rt::Task<> task_grant(Client c, std::string request_id, std::optional<std::string> sealed,
                      std::string auth, ResultSender out);

// The sync record exchange: at most four attempts on version conflicts.
inline constexpr int kSyncAttempts = 4;
rt::Task<> server_sync_blob_exchange(Client c, crypto::Secret32 sync_key,
                                     service_records::SyncData local, ResultSender out);

}  // namespace tamba::core::client_account
