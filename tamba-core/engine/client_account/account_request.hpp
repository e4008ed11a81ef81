// One account operation as the user interface asks for it: the payload of
// the client's `Account` command. The variant index is the operation's
// fixed number (0 Check .. 12 RemoveDevice); texts travel unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tamba::core::client_account {

namespace request {
// clang-format off
struct Check { std::string email; };
struct LoginStart { std::string email; };
struct SendCode { std::string email; std::uint8_t purpose = 0; };  // 1 register, 2 reset, else 0
struct LoginVerify { std::string email; std::string code; };
struct VerifySetPassword { std::string email; std::string code; std::string new_password; };
struct LoginPassword { std::string email; std::string password; };
struct ChangePassword { std::string current; std::string new_password; };
struct Logout {};
struct Delete {};
struct Refresh {};
struct Approve { std::string id; };
struct Decline { std::string id; };
struct RemoveDevice { std::string device_id; };
// clang-format on
}  // namespace request

using AccountRequest =
    std::variant<request::Check, request::LoginStart, request::SendCode, request::LoginVerify,
                 request::VerifySetPassword, request::LoginPassword, request::ChangePassword,
                 request::Logout, request::Delete, request::Refresh, request::Approve,
                 request::Decline, request::RemoveDevice>;

static_assert(std::variant_size_v<AccountRequest> == 13);

}  // namespace tamba::core::client_account
