// The direct route of the feedback operations: the library itself calls the
// rendezvous service's feedback endpoints with the client engine's service
// client. Each task fails with the service's refusal or a local failure;
// the operation turns that into its error pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/server/client.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::ffi {

namespace v1 = proto::v1;

// An attachment is sent whole; larger files are refused before reading.
inline constexpr std::uint64_t kFeedbackUploadLimit = 10'485'760;
// A download is buffered whole; a longer body is refused, and the transfer
// stops once the limit is passed.
inline constexpr std::uint64_t kFeedbackDownloadLimit = 4 * kFeedbackUploadLimit;
// Uploads and downloads get longer than the client's usual time-out.
inline constexpr std::chrono::milliseconds kFeedbackTransferTimeout{60'000};

// What the client engine gives the direct route.
struct FeedbackServer {
  std::shared_ptr<core::server::ServerClient> client;
  std::string device_name;
  std::string app_version;  // empty: the library's own
};

struct FeedbackPage {
  std::optional<v1::FeedbackThread> thread;
  std::vector<v1::FeedbackMessage> messages;
  std::int64_t unread_user = 0;
};
struct FeedbackPosted {
  v1::FeedbackThread thread;
  v1::FeedbackMessage message;
};

using ServerClientPtr = std::shared_ptr<core::server::ServerClient>;
template <class T>
using FeedbackResult = core::rt::Task<core::server::ServerResult<T>>;

FeedbackResult<FeedbackPage> feedback_fetch_task(ServerClientPtr client, std::int64_t after_id,
                                                 std::int64_t before_id, std::int64_t limit);
FeedbackResult<FeedbackPosted> feedback_send_task(ServerClientPtr client, std::string body,
                                                  std::vector<std::string> attachment_ids,
                                                  std::string device_name, std::string app_version);
FeedbackResult<FeedbackPosted> feedback_recall_task(ServerClientPtr client,
                                                    std::int64_t message_id);
FeedbackResult<tamba::Unit> feedback_mark_read_task(ServerClientPtr client);
FeedbackResult<v1::FeedbackAttachment> feedback_upload_task(ServerClientPtr client,
                                                            std::string path, std::string filename,
                                                            std::string mime,
                                                            std::string device_name,
                                                            std::string app_version);
FeedbackResult<std::uint64_t> feedback_download_task(ServerClientPtr client,
                                                     std::string attachment_id,
                                                     std::string dest_path);

}  // namespace tamba::ffi
