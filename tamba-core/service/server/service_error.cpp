#include "tamba-core/service/server/service_error.hpp"

#include <array>

#include "tamba-base/http_status.hpp"
#include "tamba-base/text.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::server {
namespace {

struct CodeText {
  std::string_view code, en, zh;
};

constexpr std::array<CodeText, 14> kCodeTexts{{
    {"too_many",
     "Too many incorrect passwords. Try again in 15 minutes, or reset the password with an email "
     "code.",
     "密码输错的次数太多，请 15 分钟后再试，或者用邮箱验证码重设密码"},
    {"bad_email", "That isn't a valid email address", "邮箱格式不对"},
    {"wrong_code", "Incorrect verification code", "验证码不对"},
    {"no_account", "There's no account with this email yet", "这个邮箱还没有账号"},
    {"no_password", "This account has no password yet. Sign in with an email code and set one.",
     "这个账号还没有设置密码，请用邮箱验证码登录并设置密码"},
    {"unsupported", "This relay server doesn't support passwords yet. Sign in with an email code.",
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
}};

bool lang_is_zh() { return i18n::i18n_current_lang() == i18n::Lang::zh; }

std::string pick(std::string_view zh, std::string_view en) {
  return std::string(lang_is_zh() ? zh : en);
}

}  // namespace

std::string ServerError::describe() const {
  if (service_) {
    std::string text = "service error " + std::to_string(service_->status) + ": " + service_->code;
    if (!service_->message.empty()) text += ": " + service_->message;
    return text;
  }
  std::string text;
  for (const auto& part : other_.chain()) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

bool text_is_chinese(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = utf8_next(text, pos);
    if (!c) continue;
    if ((*c >= 0x2E80 && *c <= 0x9FFF) || (*c >= 0xF900 && *c <= 0xFAFF) ||
        (*c >= 0xFF00 && *c <= 0xFFEF))
      return true;
  }
  return false;
}

std::optional<std::string> server_error_code(const ServerError& error) {
  const ServiceError* s = error.service();
  if (s == nullptr) return std::string("unreachable");
  for (std::string_view code :
       {"access_code_required", "access_code_wrong", "sign_in_required", "account_mismatch"})
    if (s->code == code) return s->code;
  if (s->status == http_status::kForbidden && s->message == "device disabled")
    return std::string("disabled");
  return std::nullopt;
}

std::optional<std::string> server_access_error_code(const ServerError& error) {
  auto code = server_error_code(error);
  if (code && (*code == "sign_in_required" || *code == "access_code_wrong" ||
               *code == "access_code_required"))
    return code;
  return std::nullopt;
}

bool server_error_is_not_found(const ServerError& error) {
  const ServiceError* s = error.service();
  return s != nullptr && s->status == http_status::kNotFound && s->code == "not_found";
}

std::string_view server_effective_code(const ServiceError& error) {
  return error.reason.empty() ? std::string_view(error.code) : std::string_view(error.reason);
}

std::optional<std::string> server_code_text(std::string_view code) {
  for (const auto& entry : kCodeTexts)
    if (entry.code == code) return pick(entry.zh, entry.en);
  return std::nullopt;
}

std::optional<std::string> server_service_error_text(const ServiceError& error) {
  if (!error.message.empty() && text_is_chinese(error.message) == lang_is_zh())
    return error.message;
  if (error.status == http_status::kTooManyRequests) return server_code_text("rate_limited");
  if (auto text = server_code_text(server_effective_code(error))) return text;
  return server_code_text(error.code);
}

std::string server_error_user_text(const ServerError& error) {
  if (const ServiceError* s = error.service()) {
    if (auto text = server_service_error_text(*s)) return *text;
    if (!s->message.empty()) return s->message;
  }
  return error.describe();
}

std::pair<std::string, std::string> server_error_code_text(const ServerError& error) {
  const ServiceError* s = error.service();
  std::string code =
      s != nullptr ? std::string(server_effective_code(*s)) : std::string("unreachable");
  return {std::move(code), server_error_user_text(error)};
}

std::pair<std::string, std::string> server_feedback_code_text(const ServerError& error) {
  const ServiceError* s = error.service();
  if (s == nullptr)
    return {"unreachable", pick("连不上中继服务器，请检查网络",
                                "Can't reach the relay server. Check the network.")};
  std::string code;
  if (s->status == http_status::kPayloadTooLarge || s->code == "payload_too_large") {
    code = "payload_too_large";
  } else if (s->status == http_status::kTooManyRequests) {
    code = "rate_limited";
  } else if ((s->status == http_status::kNotFound && s->code != "not_found") ||
             s->code == "unsupported") {
    code = "unsupported";
  } else {
    code = std::string(server_effective_code(*s));
  }
  if (auto text = server_service_error_text(*s)) return {code, *text};
  if (code == "unsupported")
    return {code, pick("当前中继服务器版本暂不支持在线反馈",
                       "This relay server doesn't support online feedback yet")};
  if (code == "payload_too_large")
    return {code, pick("附件不能超过 10 MB", "Attachments can't be larger than 10 MB")};
  if (!s->message.empty()) return {code, s->message};
  std::string text = lang_is_zh() ? "服务器拒绝了请求（" + code + "）"
                                  : "The server refused the request (" + code + ")";
  return {code, text};
}

}  // namespace tamba::core::server
