// The account operations on the actor's task: the owner of the account
// state runs each one and the actor tells every status it publishes.
#include <any>
#include <memory>

#include "tamba-base/overload.hpp"
#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/engine/client_account/account_request.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
}  // namespace

client_account::AccountOwner& ClientActor::account_owner() {
  auto client = relay_ ? relay_->server_client() : nullptr;
  if (!account_ || client != account_client_) {
    // A new server is a new account: the old owner's tasks report to nobody.
    account_client_ = client;
    account_ = std::make_unique<client_account::AccountOwner>(
        store_, cfg_.identity, std::move(client), cfg_.device_name, account_post(++account_gen_));
    account_told_ = 0;
  }
  return *account_;
}

// Each task hands its result to the actor as a message of its own; a join
// brings its computer with the link it made, or its failure.
client_account::ResultSender ClientActor::account_post(std::uint64_t owner) const {
  return client_account::ResultSender([weak = self_, owner](client_account::AccountResult r) {
    auto tx = weak.upgrade();
    if (!tx) return;
    if (r.kind != client_account::AccountResultKind::joined) {
      (void)tx->send(msg::AccountDone{std::any(std::move(r)), owner});
      return;
    }
    if (r.error || !r.peer || !r.link) {
      (void)tx->send(msg::SyncEnded{std::move(r.device_id),
                                    r.error ? r.error->text : client_account::cannot_reach_text()});
      return;
    }
    auto link = std::make_shared<NewLink>();
    link->hello = r.link->peer_payload;
    link->address = r.peer->last_addr;
    link->route = std::move(r.route);
    link->outcome.emplace(std::move(*r.link));
    std::string name = r.peer->name, id = r.peer->device_id;
    (void)tx->send(
        msg::SyncGranted{std::move(*r.peer), std::move(name), std::move(id), std::move(link)});
  });
}

void ClientActor::on(msg::Account m) {
  auto* request = std::any_cast<client_account::AccountRequest>(&m.op);
  if (!request) {
    log::warn(kTarget, "an account command without an account request", {});
    return;
  }
  namespace rq = client_account::request;
  client_account::AccountOwner& owner = account_owner();
  std::visit(
      Overload{
          [&](rq::Check& r) { owner.check(std::move(r.email)); },
          [&](rq::LoginStart& r) { owner.login_start(std::move(r.email)); },
          [&](rq::SendCode& r) {
            owner.send_code(std::move(r.email), client_account::purpose_word(r.purpose));
          },
          [&](rq::LoginVerify& r) { owner.login_verify(std::move(r.email), std::move(r.code)); },
          [&](rq::VerifySetPassword& r) {
            owner.verify_set_password(std::move(r.email), std::move(r.code),
                                      std::move(r.new_password));
          },
          [&](rq::LoginPassword& r) {
            owner.sign_in_password(std::move(r.email), std::move(r.password));
          },
          [&](rq::ChangePassword& r) {
            owner.change_password(std::move(r.current), std::move(r.new_password));
          },
          [&](rq::Logout&) { owner.logout(); },
          [&](rq::Delete&) { owner.delete_account(); },
          [&](rq::Refresh&) { owner.refresh(); },
          [&](rq::Approve& r) { owner.approve(r.id); },
          [&](rq::Decline& r) { owner.decline(std::move(r.id)); },
          [&](rq::RemoveDevice& r) { owner.remove_device(std::move(r.device_id)); },
      },
      *request);
  account_publish();
}

void ClientActor::on(msg::AccountDone m) {
  if (m.owner != 0 && (!account_ || m.owner != account_gen_)) {
    log::debug(kTarget, "an account result for an owner that is gone", {});
    return;
  }
  auto* result = std::any_cast<client_account::AccountResult>(&m.result);
  if (!result) {
    log::warn(kTarget, "an account result of another kind", {});
    return;
  }
  account_owner().handle(std::move(*result));
  account_publish();
}

// A new listener learns the status as it stands, not its history.
void ClientActor::account_resend() {
  client_account::AccountOwner& owner = account_owner();
  account_told_ = owner.published().size();
  emit_event(event::AccountState{owner.status()});
}

void ClientActor::account_publish() {
  if (!account_) return;
  account_peers_apply();
  const auto& all = account_->published();
  for (; account_told_ < all.size(); ++account_told_) {
    emit_event(event::AccountState{all[account_told_]});
  }
}

}  // namespace tamba::core::client
