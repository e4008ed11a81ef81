// Service errors: codes, the bilingual code texts, the language rule of the
// service's own message and the feedback mapping.
#include <gtest/gtest.h>

#include "tamba-core/service/server/service_error.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::server {
namespace {

using i18n::Lang;

// The status comes before the optional reason here, while ServiceError holds the reason third and
// the status last.
ServerError service(std::string code, std::string message, std::uint16_t status,
                    std::string reason = "") {
  return ServerError(ServiceError{std::move(code), std::move(message), std::move(reason), status});
}

TEST(ServiceError, Codes) {
  // An error made from plain text carries no answer of the service, and that alone makes it
  // "unreachable".
  EXPECT_EQ(server_error_code(ServerError::text("connection refused")).value_or(""), "unreachable");
  for (const char* code :
       {"access_code_required", "access_code_wrong", "sign_in_required", "account_mismatch"})
    EXPECT_EQ(server_error_code(service(code, "", 403)).value_or(""), code);
  // "disabled" needs all three parts: the code forbidden, this exact lower-case message and status
  // 403. The two checks below change one part each, the capital D and then the status 401, and get
  // no code.
  EXPECT_EQ(server_error_code(service("forbidden", "device disabled", 403)).value_or(""),
            "disabled");
  EXPECT_FALSE(server_error_code(service("forbidden", "Device disabled", 403)));
  EXPECT_FALSE(server_error_code(service("forbidden", "device disabled", 401)));
  // The access variant knows fewer codes: account_mismatch is a code for server_error_code above,
  // but not a matter of access.
  EXPECT_FALSE(server_access_error_code(service("account_mismatch", "", 403)));
  EXPECT_EQ(server_access_error_code(service("sign_in_required", "", 403)).value_or(""),
            "sign_in_required");
  // The code decides and not the status: "gone" with a 404 is not a "not found".
  EXPECT_TRUE(server_error_is_not_found(service("not_found", "", 404)));
  EXPECT_FALSE(server_error_is_not_found(service("gone", "", 404)));
  // A reason that isn't empty takes the place of the code.
  EXPECT_EQ(server_effective_code(ServiceError{"a", "", "b", 400}), "b");
}

TEST(ServiceError, CodeTextsInBothLanguages) {
  struct Case {
    const char* code;
    const char* en;
    const char* zh;
  };
  const Case cases[] = {
      {"too_many",
       "Too many incorrect passwords. Try again in 15 minutes, or reset the password with an email "
       "code.",
       "密码输错的次数太多，请 15 分钟后再试，或者用邮箱验证码重设密码"},
      {"bad_email", "That isn't a valid email address", "邮箱格式不对"},
      {"wrong_code", "Incorrect verification code", "验证码不对"},
      {"no_account", "There's no account with this email yet", "这个邮箱还没有账号"},
      {"no_password", "This account has no password yet. Sign in with an email code and set one.",
       "这个账号还没有设置密码，请用邮箱验证码登录并设置密码"},
      {"unsupported",
       "This relay server doesn't support passwords yet. Sign in with an email code.",
       "这个中继服务器还不支持密码，请用邮箱验证码登录"},
      {"code_expired", "The verification code has expired. Get a new one.",
       "验证码已失效，请重新获取"},
      {"rate_limited", "Too many requests. Try again later.", "请求太频繁，请稍后再试"},
      {"weak_password", "Passwords are 8 to 128 characters", "密码要 8 到 128 个字符"},
      {"wrong_password", "Incorrect password", "密码不对"},
      {"account_disabled", "This account has been disabled", "账号已停用"},
      {"sign_in_required", "Sign in to use the official relay", "登录后才能用官方中继"},
      {"access_code_wrong", "Incorrect access code", "访问码不对"},
      {"access_code_required", "This relay needs an access code", "这个中继需要访问码"},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the English override before the Chinese one is set, so the two never
      // overlap.
      i18n::LangOverride en(Lang::en);
      EXPECT_EQ(server_code_text(c.code).value_or(""), c.en);
    }
    i18n::LangOverride zh(Lang::zh);
    EXPECT_EQ(server_code_text(c.code).value_or(""), c.zh);
  }
  EXPECT_FALSE(server_code_text("other"));
}

TEST(ServiceError, MessageLanguageDecides) {
  {
    i18n::LangOverride zh(Lang::zh);
    // The service's message is shown only if it suits the language in use or nothing better is
    // known. "Slow down" is not Chinese, and the unknown code x has no text, so the text for
    // status 429 replaces it. The Chinese message below is shown as it stands.
    EXPECT_EQ(server_error_user_text(service("x", "Slow down", 429)), "请求太频繁，请稍后再试");
    EXPECT_EQ(server_error_user_text(service("x", "服务器忙", 503)), "服务器忙");
    // No text of its own: the message, whatever its language.
    EXPECT_EQ(server_error_user_text(service("x", "busy", 503)), "busy");
  }
  i18n::LangOverride en(Lang::en);
  EXPECT_EQ(server_error_user_text(service("x", "busy", 503)), "busy");
  // The same rule the other way round: a Chinese message under English gives way to the text of
  // its code.
  EXPECT_EQ(server_error_user_text(service("wrong_password", "密码不对", 401)),
            "Incorrect password");
  // The code "bad" has no text, but the reason "bad_email" has one and is looked up in its place.
  EXPECT_EQ(server_error_user_text(service("bad", "", 400, "bad_email")),
            "That isn't a valid email address");
  // With neither a message nor a text for the code, status and code are put into a general line.
  EXPECT_EQ(server_error_user_text(service("error", "", 500)), "service error 500: error");
  // Context goes in front of the cause, joined by a colon. An error that isn't from the service
  // keeps this full message as its text.
  auto [code, text] =
      server_error_code_text(ServerError(tamba::Error("refused").context("server unreachable")));
  EXPECT_EQ(code, "unreachable");
  EXPECT_EQ(text, "server unreachable: refused");
  EXPECT_EQ(server_error_code_text(service("c", "", 400, "r")).first, "r");
}

TEST(ServiceError, FeedbackMapping) {
  i18n::LangOverride en(Lang::en);
  struct Case {
    ServerError error;
    const char* code;
    const char* text;
  };
  // Size and rate limits are known by status, so the code x becomes the fixed one;
  // payload_too_large also works by its code under a 400. A 404 has two meanings: with the code
  // not_found it is the service's own answer, with another code such as "nope" it means that the
  // server has no feedback. Other codes are kept, with the service's message or, if that is empty,
  // a line that names the code.
  const Case cases[] = {
      {ServerError::text("down"), "unreachable",
       "Can't reach the relay server. Check the network."},
      {service("x", "", 413), "payload_too_large", "Attachments can't be larger than 10 MB"},
      {service("payload_too_large", "", 400), "payload_too_large",
       "Attachments can't be larger than 10 MB"},
      {service("x", "", 429), "rate_limited", "Too many requests. Try again later."},
      {service("nope", "", 404), "unsupported",
       "This relay server doesn't support online feedback yet"},
      {service("not_found", "", 404), "not_found", "The server refused the request (not_found)"},
      {service("teapot", "short and stout", 418), "teapot", "short and stout"},
  };
  for (const auto& c : cases) {
    auto [code, text] = server_feedback_code_text(c.error);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text) << c.code;
  }
  i18n::LangOverride zh(Lang::zh);
  // The general line follows the language too, and has the code in full-width brackets.
  EXPECT_EQ(server_feedback_code_text(service("odd", "", 400)).second, "服务器拒绝了请求（odd）");
}

}  // namespace
}  // namespace tamba::core::server
