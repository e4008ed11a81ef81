// The feedback operations, by either route. Through the local daemon each
// becomes one FeedbackRequest that the administration task sends, and the
// daemon's FeedbackReply is passed on; directly, the library calls the
// rendezvous service's feedback endpoints itself. Every outcome is a result
// record; failures fill its error fields.
#include "tamba-ffi/api/feedback.hpp"

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "tamba-base/http_status.hpp"
#include "tamba-base/percent.hpp"
#include "tamba-base/text.hpp"
#include "tamba-core/host/admin/admin.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/server/address.hpp"
#include "tamba-core/service/server/service_error.hpp"
#include "tamba-core/service/service_records/records.hpp"
#include "tamba-ffi/api/admin_convert.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/state.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::ffi {

namespace json = boost::json;
namespace fs = std::filesystem;
using core::server::ServerError;
using core::server::ServerResult;
using core::server::ServiceError;

// ---- the direct route ----

namespace {

constexpr std::string_view kTarget = "tamba_ffi::api::feedback";

std::string app_version_or_default(const std::string& v) {
  return v.empty() ? std::string(core::server::kLibraryVersion) : v;
}

ServerError rejection(std::uint16_t status, std::string code, std::string_view zh,
                      std::string_view en) {
  return ServiceError{std::move(code), std::string(i18n::i18n_pick(zh, en)), "", status};
}

// A member of a JSON object, or null.
json::value member(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object())
    if (const auto* m = o->if_contains(key)) return *m;
  return nullptr;
}

template <class T>
using JsonResult = core::service_records::JsonResult<T>;

template <class T>
ServerResult<T> required(JsonResult<T> read, std::string_view what) {
  if (!read) return ServerError(std::move(read).error().context("read " + std::string(what)));
  return std::move(*read);
}

ServerResult<FeedbackPosted> posted_of(const json::value& reply) {
  auto thread = required(
      core::service_records::feedback_thread_from_json_value(member(reply, "thread")), "thread");
  if (!thread) return std::move(thread).error();
  auto message = required(
      core::service_records::feedback_message_from_json_value(member(reply, "message")), "message");
  if (!message) return std::move(message).error();
  return FeedbackPosted{std::move(*thread), std::move(*message)};
}

std::string accept_language() {
  return std::string("accept-language: ") +
         (i18n::i18n_current_lang() == i18n::Lang::zh ? "zh" : "en");
}

// Headers for a raw request: the language, then the bearer token.
std::vector<std::string> raw_headers(const std::string& token) {
  return {accept_language(), "authorization: Bearer " + token};
}

}  // namespace

FeedbackResult<FeedbackPage> feedback_fetch_task(ServerClientPtr client, std::int64_t after_id,
                                                 std::int64_t before_id, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  std::string path =
      "/v1/feedback?after_id=" + std::to_string(after_id) + "&limit=" + std::to_string(limit);
  if (before_id > 0) path += "&before_id=" + std::to_string(before_id);
  auto reply = co_await client->get(std::move(path));
  if (!reply) {
    const ServiceError* s = reply.error().service();
    if (s != nullptr && (s->status == http_status::kMethodNotAllowed ||
                         (s->status == http_status::kNotFound && s->code != "not_found")))
      co_return rejection(http_status::kNotFound, "unsupported",
                          "当前中继服务器版本暂不支持在线反馈",
                          "This relay server doesn't support online feedback yet");
    co_return std::move(reply).error();
  }
  FeedbackPage page;
  json::value thread = member(*reply, "thread");
  if (!thread.is_null()) {
    auto t = required(core::service_records::feedback_thread_from_json_value(std::move(thread)),
                      "thread");
    if (!t) co_return std::move(t).error();
    page.thread = std::move(*t);
  }
  // A messages member that does not read is an empty list.
  const json::value messages_member = member(*reply, "messages");
  if (const auto* list = messages_member.if_array()) {
    std::vector<v1::FeedbackMessage> messages;
    for (const auto& m : *list) {
      auto read = core::service_records::feedback_message_from_json_value(m);
      if (!read) {
        messages.clear();
        break;
      }
      messages.push_back(std::move(*read));
    }
    page.messages = std::move(messages);
  }
  if (const auto n = member(*reply, "unread_user"); n.is_int64()) {
    page.unread_user = n.get_int64();
  } else if (n.is_uint64() && n.get_uint64() <= INT64_MAX) {
    page.unread_user = static_cast<std::int64_t>(n.get_uint64());
  }
  co_return page;
}

FeedbackResult<FeedbackPosted> feedback_send_task(ServerClientPtr client, std::string body,
                                                  std::vector<std::string> attachment_ids,
                                                  std::string device_name,
                                                  std::string app_version) {
  json::object o;
  o["body"] = body;
  json::array ids;
  for (auto& id : attachment_ids) ids.emplace_back(id);
  o["attachment_ids"] = std::move(ids);
  o["device_name"] = device_name;
  o["platform"] = client->platform();
  o["app_version"] = app_version_or_default(app_version);
  auto reply = co_await client->call("POST", "/v1/feedback/messages", json::value(std::move(o)));
  if (!reply) co_return std::move(reply).error();
  co_return posted_of(*reply);
}

FeedbackResult<FeedbackPosted> feedback_recall_task(ServerClientPtr client,
                                                    std::int64_t message_id) {
  auto reply = co_await client->call(
      "POST", "/v1/feedback/messages/" + std::to_string(message_id) + "/recall", json::object{});
  if (!reply) co_return std::move(reply).error();
  co_return posted_of(*reply);
}

FeedbackResult<tamba::Unit> feedback_mark_read_task(ServerClientPtr client) {
  auto reply = co_await client->call("POST", "/v1/feedback/read", json::object{});
  if (!reply) co_return std::move(reply).error();
  co_return tamba::Unit{};
}

FeedbackResult<v1::FeedbackAttachment> feedback_upload_task(ServerClientPtr client,
                                                            std::string path, std::string filename,
                                                            std::string mime,
                                                            std::string device_name,
                                                            std::string app_version) {
  auto size = co_await core::rt::spawn_blocking([&]() -> Result<std::uintmax_t> {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    if (ec) return Error(ec.message()).context("stat " + path);
    return n;
  });
  if (!size) co_return ServerError(std::move(size).error());
  if (*size == 0)
    co_return rejection(400, "bad_request", "不能上传空文件", "Can't upload an empty file");
  if (*size > kFeedbackUploadLimit)
    co_return rejection(413, "payload_too_large", "附件不能超过 10 MB",
                        "Attachments can't be larger than 10 MB");
  auto bytes = co_await core::rt::spawn_blocking([&]() -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return Error("cannot read the file").context("read " + path);
    if (data.size() > kFeedbackUploadLimit) return Error("the file grew").context("read " + path);
    return data;
  });
  if (!bytes) co_return ServerError(std::move(bytes).error());
  auto token = co_await client->ensure_token();
  if (!token) co_return std::move(token).error();

  std::string name(trim_space(filename));
  if (name.empty()) {
    const std::string last = fs::path(path).filename().string();
    name = !last.empty() && utf8_valid(last) ? last : "attachment";
  }
  std::string type(trim_space(mime));
  if (type.empty()) type = "application/octet-stream";

  core::http::HttpRequest request;
  request.method = "POST";
  request.url =
      client->base() + "/v1/feedback/attachments?filename=" + percent_encode_component(name);
  request.headers = {accept_language(), "content-type: " + type, "authorization: Bearer " + *token};
  const std::pair<const char*, std::string> extra[] = {
      {"x-device-name", percent_encode_component(device_name)},
      {"x-platform", std::string(client->platform())},
      {"x-app-version", app_version_or_default(app_version)}};
  for (const auto& [header, value] : extra) {
    if (!value.empty() && core::http::valid_header_value(value))
      request.headers.push_back(std::string(header) + ": " + value);
  }
  request.body = std::move(*bytes);
  request.timeout = kFeedbackTransferTimeout;
  auto reply = co_await client->http()->send(std::move(request));
  if (!reply)
    co_return ServerError(
        std::move(reply).error().context(i18n::ctx_server_unreachable_text(client->base())));
  auto decoded = core::server::server_decode_response(*reply);
  if (!decoded) co_return std::move(decoded).error();
  co_return required(
      core::service_records::feedback_attachment_from_json_value(member(*decoded, "attachment")),
      "attachment");
}

namespace {

// report.pdf -> report.part; a name without extension gets one.
fs::path part_path(const fs::path& dest) {
  fs::path p = dest;
  return p.replace_extension("part");
}

// Writes the body beside the destination and moves it into place; a
// failed write leaves no partial file behind.
Result<void> write_download(const fs::path& dest, const std::string& body) {
  std::error_code ec;
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return Error(ec.message()).context("create " + dest.parent_path().string());
  }
  const fs::path part = part_path(dest);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) {
      fs::remove(part, ec);
      return Error("cannot write the file").context("write " + part.string());
    }
  }
  fs::rename(part, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return Error(ec.message()).context("rename " + part.string());
  }
  return {};
}

}  // namespace

FeedbackResult<std::uint64_t> feedback_download_task(ServerClientPtr client,
                                                     std::string attachment_id,
                                                     std::string dest_path) {
  std::string id;
  for (char c : attachment_id) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) id.push_back(c);
  }
  if (id.empty()) co_return ServerError::text("bad attachment id");
  auto token = co_await client->ensure_token();
  if (!token) co_return std::move(token).error();
  core::http::HttpRequest request;
  request.url = client->base() + "/v1/feedback/attachments/" + id;
  request.headers = raw_headers(*token);
  request.timeout = kFeedbackTransferTimeout;
  request.max_body = kFeedbackDownloadLimit;
  auto reply = co_await client->http()->send(std::move(request));
  if (!reply)
    co_return ServerError(
        std::move(reply).error().context(i18n::ctx_server_unreachable_text(client->base())));
  if (reply->status < 200 || reply->status > 299) {
    auto refused = core::server::server_decode_response(*reply);
    if (refused) co_return ServerError::text("unexpected reply");  // not reached: not 2xx
    const ServiceError* s = refused.error().service();
    if (s != nullptr && s->status == http_status::kUnauthorized && s->code == "unauthorized")
      client->clear_token();
    co_return std::move(refused).error();
  }
  if (reply->too_large || reply->body.size() > kFeedbackDownloadLimit)
    co_return ServerError::text("the attachment is larger than " +
                                std::to_string(kFeedbackDownloadLimit) + " bytes");
  const std::uint64_t n = reply->body.size();
  auto written = co_await core::rt::spawn_blocking(
      [&] { return write_download(fs::path(dest_path), reply->body); });
  if (!written) co_return ServerError(std::move(written).error());
  co_return n;
}

namespace {

namespace ops = bridge::ops;
namespace v1 = proto::v1;
namespace admin = core::admin;
using Action = v1::FeedbackRequest::Action;
using Reply = v1::FeedbackReply;

struct Failure {
  std::string code;
  std::string message;
};

Failure msg_service_disconnected() {
  return {"disconnected",
          std::string(i18n::i18n_pick("后台服务未连接，请稍后重试",
                                      "Background service is disconnected. Please try again."))};
}

Failure msg_lan_only() {
  return {"no_server", std::string(i18n::i18n_pick(
                           "当前为仅局域网模式，连接中继服务器后即可在线反馈",
                           "LAN-only mode is active. Connect to a relay server to use online "
                           "feedback."))};
}

using Outcome = std::variant<Reply, Failure>;
// The direct route's inner task, its data in the shape of a daemon reply.
using Direct = std::function<core::rt::Task<ServerResult<Reply>>(FeedbackServer)>;

boost::asio::awaitable<Outcome> through_daemon(Action action) {
  try {
    auto task = core::rt::spawn(core::rt::core_runtime().executor(),
                                admin::admin_request_timed(std::move(action)));
    auto reply = co_await task.join();
    if (!reply) co_return msg_service_disconnected();
    co_return std::move(reply).value();
  } catch (...) {
    co_return msg_service_disconnected();
  }
}

boost::asio::awaitable<Outcome> directly(Direct direct) {
  auto handle = core_client_handle();
  if (!handle) co_return msg_service_disconnected();
  try {
    const auto ex = core_runtime_handle();
    // The engine's own service client, shared: its token is the one it keeps.
    auto info = co_await core::rt::spawn(ex, handle->query_server_info()).join();
    if (!info.server) co_return msg_lan_only();
    FeedbackServer server{std::move(info.server), std::move(info.device_name),
                          std::move(info.app_version)};
    auto result = co_await core::rt::spawn(ex, direct(std::move(server))).join();
    if (!result) {
      auto [code, text] = core::server::server_feedback_code_text(result.error());
      core::log::debug(kTarget, "feedback request failed", {{"error", result.error().describe()}});
      co_return Failure{std::move(code), std::move(text)};
    }
    co_return std::move(*result);
  } catch (...) {
    co_return msg_service_disconnected();  // the task ended abnormally
  }
}

std::optional<UiFeedbackThread> thread_of(const Reply& r) {
  if (!r.thread) return std::nullopt;
  return feedback_thread_to_api(*r.thread);
}
std::optional<UiFeedbackMessage> message_of(const Reply& r) {
  if (!r.message) return std::nullopt;
  return feedback_record_to_api(*r.message);
}

// Builds the record from the reply (its data and its error fields, as they
// are) or from a failure (defaults, with the pair).
template <class R, class Fill>
boost::asio::awaitable<R> answer(bool via_daemon, Action action, Direct direct, Fill fill) {
  // Two awaits in one conditional expression miscompile with GCC 12.
  Outcome outcome;
  if (via_daemon) {
    outcome = co_await through_daemon(std::move(action));
  } else {
    outcome = co_await directly(std::move(direct));
  }
  R record{};
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    record.error = std::move(failure->message);
    record.error_code = std::move(failure->code);
  } else {
    auto& reply = std::get<Reply>(outcome);
    fill(record, reply);
    record.error = reply.error;
    record.error_code = reply.error_code;
  }
  co_return record;
}

const bridge::BodyRegistration<ops::feedback_fetch> fetch{
    [](bool via_daemon, std::int64_t after_id, std::int64_t before_id, std::int64_t limit) {
      Action a;
      auto& m = a.set_feedback_fetch({});
      m.after_id = after_id;
      m.limit = limit;
      m.before_id = before_id;
      Direct direct = [=](FeedbackServer s) -> core::rt::Task<ServerResult<Reply>> {
        auto page = co_await feedback_fetch_task(s.client, after_id, before_id, limit);
        if (!page) co_return std::move(page).error();
        Reply r;
        r.thread = std::move(page->thread);
        r.messages = std::move(page->messages);
        r.unread_user = static_cast<std::uint64_t>(page->unread_user);
        co_return r;
      };
      return answer<UiFeedbackPage>(via_daemon, std::move(a), std::move(direct),
                                    [](UiFeedbackPage& p, const Reply& r) {
                                      p.thread = thread_of(r);
                                      for (const auto& msg : r.messages)
                                        p.messages.push_back(feedback_record_to_api(msg));
                                      p.unread_user = static_cast<std::int64_t>(r.unread_user);
                                    });
    }};

void fill_posted(UiFeedbackPosted& p, const Reply& r) {
  p.thread = thread_of(r);
  p.message = message_of(r);
}

core::rt::Task<ServerResult<Reply>> posted_reply(
    core::rt::Task<ServerResult<FeedbackPosted>> task) {
  auto posted = co_await std::move(task);
  if (!posted) co_return std::move(posted).error();
  Reply r;
  r.thread = std::move(posted->thread);
  r.message = std::move(posted->message);
  co_return r;
}

const bridge::BodyRegistration<ops::feedback_send> send{
    [](bool via_daemon, std::string body, std::vector<std::string> attachment_ids) {
      Action a;
      auto& m = a.set_feedback_send({});
      m.body = body;
      m.attachment_ids = attachment_ids;
      Direct direct = [=](FeedbackServer s) {
        return posted_reply(
            feedback_send_task(s.client, body, attachment_ids, s.device_name, s.app_version));
      };
      return answer<UiFeedbackPosted>(via_daemon, std::move(a), std::move(direct), fill_posted);
    }};

const bridge::BodyRegistration<ops::feedback_recall> recall{
    [](bool via_daemon, std::int64_t message_id) {
      Action a;
      a.set_feedback_recall({}).message_id = message_id;
      Direct direct = [=](FeedbackServer s) {
        return posted_reply(feedback_recall_task(s.client, message_id));
      };
      return answer<UiFeedbackPosted>(via_daemon, std::move(a), std::move(direct), fill_posted);
    }};

const bridge::BodyRegistration<ops::feedback_upload> upload{
    [](bool via_daemon, std::string path, std::string filename, std::string mime) {
      Action a;
      auto& m = a.set_feedback_upload({});
      m.path = path;
      m.filename = filename;
      m.mime = mime;
      Direct direct = [=](FeedbackServer s) -> core::rt::Task<ServerResult<Reply>> {
        auto att = co_await feedback_upload_task(s.client, path, filename, mime, s.device_name,
                                                 s.app_version);
        if (!att) co_return std::move(att).error();
        Reply r;
        r.attachment = std::move(*att);
        co_return r;
      };
      return answer<UiFeedbackUpload>(via_daemon, std::move(a), std::move(direct),
                                      [](UiFeedbackUpload& u, const Reply& r) {
                                        if (r.attachment)
                                          u.attachment = feedback_attachment_to_api(*r.attachment);
                                      });
    }};

const bridge::BodyRegistration<ops::feedback_download> download{
    [](bool via_daemon, std::string attachment_id, std::string dest_path) {
      Action a;
      auto& m = a.set_feedback_download({});
      m.attachment_id = attachment_id;
      m.dest_path = dest_path;
      Direct direct = [=](FeedbackServer s) -> core::rt::Task<ServerResult<Reply>> {
        auto n = co_await feedback_download_task(s.client, attachment_id, dest_path);
        if (!n) co_return std::move(n).error();
        Reply r;
        r.bytes = *n;
        co_return r;
      };
      return answer<UiFeedbackDownload>(
          via_daemon, std::move(a), std::move(direct),
          [](UiFeedbackDownload& d, const Reply& r) { d.bytes = r.bytes; });
    }};

const bridge::BodyRegistration<ops::feedback_mark_read> mark_read{[](bool via_daemon) {
  Action a;
  a.set_mark_read({});
  Direct direct = [](FeedbackServer s) -> core::rt::Task<ServerResult<Reply>> {
    auto done = co_await feedback_mark_read_task(s.client);
    if (!done) co_return std::move(done).error();
    co_return Reply{};
  };
  return answer<UiFeedbackDone>(via_daemon, std::move(a), std::move(direct),
                                [](UiFeedbackDone&, const Reply&) {});
}};

}  // namespace
}  // namespace tamba::ffi
