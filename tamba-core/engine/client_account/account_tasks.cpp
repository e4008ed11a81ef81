#include "tamba-core/engine/client_account/account_tasks.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tamba-base/text_filter.hpp"
#include "tamba-core/engine/client_account/sync_merge.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/account/sync_crypto.hpp"
#include "tamba-core/service/server/address.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::client_account {
namespace {

namespace json = boost::json;
using server::ServerError;
constexpr std::string_view kTarget = "tamba_core::client_account";

std::string text_of(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

bool flag_of(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr && m->is_bool() && m->get_bool();
}

AccountError error_of(const ServerError& e) {
  auto [code, text] = server::server_error_code_text(e);
  return {std::move(code), server::redact_query_secrets(text)};
}

AccountResult failed(AccountResultKind kind, const ServerError& e) {
  AccountResult r;
  r.kind = kind;
  r.error = error_of(e);
  return r;
}

AccountResult message(std::string text) {
  AccountResult r;
  r.kind = AccountResultKind::message;
  r.message = std::move(text);
  return r;
}

SignInReply sign_in_reply(const json::value& v) {
  return {text_of(v, "email"), text_of(v, "account_id"), flag_of(v, "first_device"),
          flag_of(v, "created"), flag_of(v, "has_password")};
}

rt::Task<> post_sign_in(Client c, std::string path, json::object body, ResultSender out) {
  auto reply = co_await c->call("POST", std::move(path), json::value(std::move(body)));
  if (!reply) {
    out.send(failed(AccountResultKind::signed_in, reply.error()));
    co_return;
  }
  AccountResult r;
  r.kind = AccountResultKind::signed_in;
  r.sign_in = sign_in_reply(*reply);
  out.send(std::move(r));
}

std::string pick(std::string_view zh, std::string_view en) {
  return std::string(i18n::i18n_current_lang() == i18n::Lang::zh ? zh : en);
}

std::string fill(std::string_view pattern, std::string_view arg) {
  std::string s(pattern);
  if (auto at = s.find("{}"); at != std::string::npos) s.replace(at, 2, arg);
  return s;
}

}  // namespace

std::string_view purpose_word(int purpose) {
  switch (purpose) {
    case 1:
      return "register";
    case 2:
      return "reset";
    default:
      return "sign_in";
  }
}

int purpose_number(std::string_view word) {
  return word == "register" ? 1 : word == "reset" ? 2 : 0;
}

rt::Task<> task_check(Client c, std::string email, ResultSender out) {
  json::object body{{"email", email}};
  auto reply = co_await c->call("POST", "/v1/auth/check", json::value(std::move(body)));
  AccountResult r;
  r.kind = AccountResultKind::check;
  r.email = email;
  if (!reply) {
    ServerError e = reply.error();
    // An older service without the check.
    if (const auto* s = e.service(); s != nullptr && (s->status == 404 || s->status == 405))
      e = ServerError(server::ServiceError{"unsupported", s->message, "", 404});
    r.error = error_of(e);
  } else {
    r.exists = flag_of(*reply, "exists");
    r.has_password = flag_of(*reply, "has_password");
  }
  out.send(std::move(r));
}

rt::Task<> task_send_code(Client c, std::string email, int purpose, ResultSender out) {
  json::object body{{"email", email}, {"purpose", purpose_word(purpose)}};
  auto reply = co_await c->call("POST", "/v1/auth/email/start", json::value(std::move(body)));
  if (!reply) {
    out.send(failed(AccountResultKind::code_sent, reply.error()));
    co_return;
  }
  AccountResult r;
  r.kind = AccountResultKind::code_sent;
  r.email = text_of(*reply, "email");
  out.send(std::move(r));
}

rt::Task<> task_sign_in_code(Client c, std::string email, std::string code,
                             std::optional<std::string> new_password, ResultSender out) {
  json::object body{{"email", email}, {"code", code}};
  if (new_password) body["new_password"] = *new_password;
  co_await post_sign_in(std::move(c), "/v1/auth/email/verify", std::move(body), std::move(out));
}

rt::Task<> task_sign_in_password(Client c, std::string email, std::string password,
                                 ResultSender out) {
  json::object body{{"email", email}, {"password", password}};
  co_await post_sign_in(std::move(c), "/v1/auth/password", std::move(body), std::move(out));
}

rt::Task<> task_change_password(Client c, std::string current, std::string next, ResultSender out) {
  json::object body{{"current", current}, {"new_password", next}};
  auto reply = co_await c->call("POST", "/v1/account/password", json::value(std::move(body)));
  AccountResult r;
  r.kind = AccountResultKind::password_changed;
  if (!reply) r.error = error_of(reply.error());
  out.send(std::move(r));
}

rt::Task<> task_logout(Client c, ResultSender out) {
  // Signed out locally whatever the service says.
  if (c) (void)co_await c->call("POST", "/v1/account/logout", std::nullopt);
  AccountResult r;
  r.kind = AccountResultKind::logged_out;
  out.send(std::move(r));
}

rt::Task<> task_delete(Client c, std::optional<std::string> auth, ResultSender out) {
  json::object body;
  body["auth"] = auth ? json::value(*auth) : json::value(nullptr);
  auto reply = co_await c->call("DELETE", "/v1/account", json::value(std::move(body)));
  AccountResult r;
  r.kind = AccountResultKind::deleted;
  if (!reply) r.error = error_of(reply.error());
  out.send(std::move(r));
}

rt::Task<> task_remove_device(Client c, std::string device_id, std::string auth, ResultSender out) {
  std::string path = "/v1/account/devices/" + keep_alnum(device_id) + "/remove";
  json::object body{{"auth", auth}};
  auto removed = co_await c->call("POST", path, json::value(std::move(body)));
  if (!removed) {
    out.send(message(
        fill(pick("没能移除：{}", "Couldn't remove it: {}"), error_of(removed.error()).text)));
    co_return;
  }
  auto account = co_await c->get("/v1/account");
  if (!account) {
    out.send(message(
        fill(pick("没能移除：{}", "Couldn't remove it: {}"), error_of(account.error()).text)));
    co_return;
  }
  auto info = service_records::account_info_from_json_value(*account);
  if (!info) {
    out.send(message(fill(pick("没能移除：{}", "Couldn't remove it: {}"), info.error().message())));
    co_return;
  }
  AccountResult r;
  r.kind = AccountResultKind::account_record;
  r.account = std::move(info).value();
  out.send(std::move(r));
}

rt::Task<> task_refresh(Client c, bool key_requests, bool grants, ResultSender out) {
  auto account = co_await c->get("/v1/account");
  if (!account) {
    out.send(message(server::server_error_user_text(account.error())));
  } else if (auto info = service_records::account_info_from_json_value(*account); !info) {
    out.send(message(info.error().message()));
  } else {
    AccountResult r;
    r.kind = AccountResultKind::account_record;
    r.account = std::move(info).value();
    out.send(std::move(r));
  }
  if (key_requests) {
    AccountResult r;
    r.kind = AccountResultKind::key_requests;
    if (auto reply = co_await c->get("/v1/sync/key-requests"); reply && reply->is_object()) {
      if (const auto* list = reply->get_object().if_contains("requests"))
        if (auto read = service_records::key_requests_reply_from_json_value(*list))
          r.key_requests = std::move(read).value();
    }
    out.send(std::move(r));
  }
  if (grants) {
    AccountResult r;
    r.kind = AccountResultKind::key_grants;
    if (auto reply = co_await c->get("/v1/sync/key-grant")) {
      std::string from = text_of(*reply, "from"), sealed = text_of(*reply, "sealed");
      if (!from.empty() && !sealed.empty())
        r.grants.push_back({std::move(from), std::move(sealed)});
    }
    out.send(std::move(r));
  }
}

rt::Task<> task_key_request(Client c, std::string commit) {
  // The outcome is not reported: signing in again renews the request.
  json::object body{{"commit", commit}};
  (void)co_await c->call("POST", "/v1/sync/key-request", json::value(std::move(body)));
}

rt::Task<> task_grant(Client c, std::string request_id, std::optional<std::string> sealed,
                      std::string auth, ResultSender out) {
  json::object body;
  body["device_id"] = request_id;
  body["sealed"] = sealed ? json::value(*sealed) : json::value(nullptr);
  body["auth"] = auth;
  auto reply = co_await c->call("POST", "/v1/sync/key-grant", json::value(std::move(body)));
  if (!reply) out.send(message(server::server_error_user_text(reply.error())));
}

namespace {

// The PUT is judged here: only its status matters on success.
rt::Task<server::ServerResult<void>> put_sync(server::ServerClient& c, std::uint64_t version,
                                              std::string blob, std::string auth) {
  auto token = co_await c.ensure_token();
  if (!token) co_return std::move(token).error();
  json::object body;
  body["version"] = version;
  body["blob"] = std::move(blob);
  body["auth"] = std::move(auth);
  http::HttpRequest request;
  request.method = "PUT";
  request.url = c.base() + "/v1/sync";
  request.headers = {"content-type: application/json", "authorization: Bearer " + *token};
  request.body = json::serialize(body);
  auto reply = co_await c.http()->send(std::move(request));
  if (!reply)
    co_return ServerError(
        std::move(reply).error().context(i18n::ctx_server_unreachable_text(c.base())));
  if (reply->status >= 200 && reply->status <= 299) co_return server::ServerResult<void>();
  json::error_code ec;
  auto v = json::parse(reply->body, ec);
  if (ec) v = nullptr;
  co_return ServerError(server::ServiceError{text_of(v, "error"), text_of(v, "message"),
                                             text_of(v, "reason"), reply->status});
}

}  // namespace

rt::Task<> server_sync_blob_exchange(Client c, crypto::Secret32 sync_key,
                                     service_records::SyncData local, ResultSender out) {
  auto report_failure = [&](const std::string& text) {
    log::debug(kTarget, "sync failed: " + server::redact_query_secrets(text));
    out.send(
        message(fill(pick("同步失败：{}", "Sync failed: {}"), server::redact_query_secrets(text))));
  };
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    auto reply = co_await c->get("/v1/sync");
    if (!reply) {
      report_failure(server::server_error_user_text(reply.error()));
      co_return;
    }
    std::uint64_t version = 0;
    service_records::SyncData remote;
    if (const auto* o = reply->if_object()) {
      if (const auto* v = o->if_contains("version")) {
        if (v->is_uint64()) version = v->get_uint64();
        if (v->is_int64() && v->get_int64() >= 0)
          version = static_cast<std::uint64_t>(v->get_int64());
      }
      if (const auto* b = o->if_contains("blob"); b != nullptr && b->is_string()) {
        auto bytes = crypto::base64_decode(b->get_string(), crypto::Base64::standard_padded);
        if (!bytes) {
          report_failure("invalid base64");
          co_return;
        }
        auto opened = account::sync_blob_decrypt(sync_key, *bytes);
        if (!opened) {
          report_failure(opened.error().message());
          co_return;
        }
        remote = std::move(opened).value();
      }
    }
    bool changed = sync_data_merge(remote, local, static_cast<std::int64_t>(c->clock().now_ms()));
    if (version != 0 && !changed) {
      AccountResult r;
      r.kind = AccountResultKind::sync_data;
      r.sync = std::move(remote);
      out.send(std::move(r));
      co_return;
    }
    auto blob = crypto::base64_encode(account::sync_blob_encrypt(sync_key, remote),
                                      crypto::Base64::standard_padded);
    auto auth =
        crypto::base64_encode(account::sync_auth_derive(sync_key), crypto::Base64::standard_padded);
    auto put = co_await put_sync(*c, version, std::move(blob), std::move(auth));
    if (put) {
      AccountResult r;
      r.kind = AccountResultKind::sync_data;
      r.sync = std::move(remote);
      out.send(std::move(r));
      co_return;
    }
    if (const auto* s = put.error().service(); s != nullptr && s->status == 409) continue;
    report_failure(server::server_error_user_text(put.error()));
    co_return;
  }
  // Four conflicts in a row: another device keeps writing; its next sync
  // event brings this device round again.
}

}  // namespace tamba::core::client_account
