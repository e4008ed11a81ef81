// The feedback operations. Through the local daemon each becomes one
// FeedbackRequest that the administration task sends, and the daemon's
// FeedbackReply is passed on. Every outcome is a result record; failures
// fill its error fields.
#include "tamba-core/admin/admin.hpp"
#include "tamba-core/rt/rt.hpp"
#include "tamba-ffi/api/admin_convert.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::ffi {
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

// The daemon's reply, or the failure pair the user sees. Without a local
// daemon (the direct route) no client runs in this library yet, which is
// the same "disconnected" outcome.
boost::asio::awaitable<std::variant<Reply, Failure>> ask(bool via_daemon, Action action) {
  if (!via_daemon) co_return msg_service_disconnected();
  try {
    auto task =
        rt::spawn(rt::core_runtime().executor(), admin::admin_request_timed(std::move(action)));
    auto reply = co_await task.join();
    if (!reply) co_return msg_service_disconnected();
    co_return std::move(reply).value();
  } catch (...) {
    co_return msg_service_disconnected();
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
boost::asio::awaitable<bridge::Encoded> answer(bool via_daemon, Action action, Fill fill) {
  auto outcome = co_await ask(via_daemon, std::move(action));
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
  co_return encoded(record);
}

const bridge::BodyRegistration<ops::feedback_fetch> fetch{
    [](bool via_daemon, std::int64_t after_id, std::int64_t before_id, std::int64_t limit) {
      Action a;
      auto& m = a.set_feedback_fetch({});
      m.after_id = after_id;
      m.limit = limit;
      m.before_id = before_id;
      return answer<UiFeedbackPage>(via_daemon, std::move(a),
                                    [](UiFeedbackPage& p, const Reply& r) {
                                      p.thread = thread_of(r);
                                      for (const auto& msg : r.messages)
                                        p.messages.push_back(feedback_record_to_api(msg));
                                      p.unread_user = saturate_i64(r.unread_user);
                                    });
    }};

void fill_posted(UiFeedbackPosted& p, const Reply& r) {
  p.thread = thread_of(r);
  p.message = message_of(r);
}

const bridge::BodyRegistration<ops::feedback_send> send{
    [](bool via_daemon, std::string body, std::vector<std::string> attachment_ids) {
      Action a;
      auto& m = a.set_feedback_send({});
      m.body = std::move(body);
      m.attachment_ids = std::move(attachment_ids);
      return answer<UiFeedbackPosted>(via_daemon, std::move(a), fill_posted);
    }};

const bridge::BodyRegistration<ops::feedback_recall> recall{
    [](bool via_daemon, std::int64_t message_id) {
      Action a;
      a.set_feedback_recall({}).message_id = message_id;
      return answer<UiFeedbackPosted>(via_daemon, std::move(a), fill_posted);
    }};

const bridge::BodyRegistration<ops::feedback_upload> upload{
    [](bool via_daemon, std::string path, std::string filename, std::string mime) {
      Action a;
      auto& m = a.set_feedback_upload({});
      m.path = std::move(path);
      m.filename = std::move(filename);
      m.mime = std::move(mime);
      return answer<UiFeedbackUpload>(via_daemon, std::move(a),
                                      [](UiFeedbackUpload& u, const Reply& r) {
                                        if (r.attachment)
                                          u.attachment = feedback_attachment_to_api(*r.attachment);
                                      });
    }};

const bridge::BodyRegistration<ops::feedback_download> download{
    [](bool via_daemon, std::string attachment_id, std::string dest_path) {
      Action a;
      auto& m = a.set_feedback_download({});
      m.attachment_id = std::move(attachment_id);
      m.dest_path = std::move(dest_path);
      return answer<UiFeedbackDownload>(
          via_daemon, std::move(a),
          [](UiFeedbackDownload& d, const Reply& r) { d.bytes = r.bytes; });
    }};

const bridge::BodyRegistration<ops::feedback_mark_read> mark_read{[](bool via_daemon) {
  Action a;
  a.set_mark_read({});
  return answer<UiFeedbackDone>(via_daemon, std::move(a), [](UiFeedbackDone&, const Reply&) {});
}};

}  // namespace
}  // namespace tamba::ffi
