// The account operations: each hands the client one account request; the
// outcome comes back as the account event. Without a client the request is
// dropped.
#include <any>
#include <utility>

#include "tamba-core/engine/client_account/account_request.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/state.hpp"

namespace tamba::ffi {
namespace {

namespace ops = bridge::ops;
namespace rq = core::client_account::request;
using bridge::BodyRegistration;

void request(core::client_account::AccountRequest r) {
  core_send(core::client::msg::Account{std::any(std::move(r))});
}

const BodyRegistration<ops::account_check> check{
    [](std::string email) { request(rq::Check{std::move(email)}); }};
const BodyRegistration<ops::account_login_start> login_start{
    [](std::string email) { request(rq::LoginStart{std::move(email)}); }};
const BodyRegistration<ops::account_send_code> send_code{
    [](std::string email, std::string purpose) {
      const std::uint8_t number = core::client::account_code_purpose_parse(purpose);
      request(rq::SendCode{std::move(email), number});
    }};
const BodyRegistration<ops::account_login_verify> login_verify{
    [](std::string email, std::string code) {
      request(rq::LoginVerify{std::move(email), std::move(code)});
    }};
const BodyRegistration<ops::account_verify_set_password> verify_set_password{
    [](std::string email, std::string code, std::string new_password) {
      request(rq::VerifySetPassword{std::move(email), std::move(code), std::move(new_password)});
    }};
const BodyRegistration<ops::account_sign_in_password> sign_in_password{
    [](std::string email, std::string password) {
      request(rq::LoginPassword{std::move(email), std::move(password)});
    }};
const BodyRegistration<ops::account_change_password> change_password{
    [](std::string current, std::string new_password) {
      request(rq::ChangePassword{std::move(current), std::move(new_password)});
    }};
const BodyRegistration<ops::account_logout> logout{[] { request(rq::Logout{}); }};
const BodyRegistration<ops::account_delete> delete_account{[] { request(rq::Delete{}); }};
const BodyRegistration<ops::account_refresh> refresh{[] { request(rq::Refresh{}); }};
const BodyRegistration<ops::account_approve> approve{
    [](std::string id) { request(rq::Approve{std::move(id)}); }};
const BodyRegistration<ops::account_decline> decline{
    [](std::string id) { request(rq::Decline{std::move(id)}); }};
const BodyRegistration<ops::account_remove_device> remove_device{
    [](std::string device_id) { request(rq::RemoveDevice{std::move(device_id)}); }};

}  // namespace
}  // namespace tamba::ffi
