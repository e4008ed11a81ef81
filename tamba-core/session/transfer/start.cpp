/*
 * Starts transfers without waiting for them: each start takes an id, inserts a running entry,
 * spawns the task and hands its handle to the table. The returned id is what the caller uses to
 * cancel. Both kinds of upload share start_upload.
 */
#include "tamba-core/session/transfer/start.hpp"

namespace tamba::core::transfer {
namespace {

std::uint64_t start_upload(const TransferEnv& env, const rt::Executor& ex, std::string device_id,
                           UploadSource source, std::string local_text, std::string name,
                           std::string folder) {
  const std::uint64_t id = env.table->next_id();
  TransferInfo info;
  info.id = id;
  // Copied, because the task takes the original below.
  info.device_id = device_id;
  info.local_path = std::move(local_text);
  info.direction = TransferDirection::upload;
  // Must precede the spawn: the table ignores unknown ids, so a task that finished first would
  // leave its entry running for good.
  env.table->insert(std::move(info));
  env.table->attach_task(
      id,
      rt::spawn_with_lang(ex, remote_upload_task(env, id, std::move(device_id), std::move(source),
                                                 std::move(name), std::move(folder))));
  return id;
}

}  // namespace

// "docs/./" is cut to "docs/." and then "docs", giving "docs"; "/", "." and ".." give an empty
// name.
std::string transfer_display_name(const std::filesystem::path& local) {
  std::filesystem::path p = local;
  // Trailing separators and "." parts name no file of their own.
  while (!p.empty() && (p.filename().empty() || p.filename() == ".") && p.has_relative_path()) {
    p = p.parent_path();
  }
  const auto last = p.filename();
  if (last.empty() || last == "." || last == ".." || !p.has_relative_path()) return {};
  return last.string();
}

std::uint64_t remote_upload_file(const TransferEnv& env, const rt::Executor& ex,
                                 std::string device_id, const std::filesystem::path& local,
                                 std::optional<std::string> name, std::string folder) {
  // A given name wins even when it is empty.
  std::string shown = name ? std::move(*name) : transfer_display_name(local);
  return start_upload(env, ex, std::move(device_id), local, local.string(), std::move(shown),
                      std::move(folder));
}

std::uint64_t remote_upload_bytes(const TransferEnv& env, const rt::Executor& ex,
                                  std::string device_id, std::string name, proto::Bytes bytes) {
  // Bytes have no local path, so the entry shows the name in its place.
  return start_upload(env, ex, std::move(device_id), std::move(bytes), name, name, {});
}

std::uint64_t remote_download_file(const TransferEnv& env, const rt::Executor& ex,
                                   std::string device_id, std::string remote_path,
                                   const std::filesystem::path& local) {
  const std::uint64_t id = env.table->next_id();
  TransferInfo info;
  info.id = id;
  info.device_id = device_id;
  info.remote_path = remote_path;
  info.local_path = local.string();
  info.direction = TransferDirection::download;
  // Inserted before the spawn for the same reason as an upload.
  env.table->insert(std::move(info));
  env.table->attach_task(
      id, rt::spawn_with_lang(ex, remote_download_task(env, id, std::move(device_id),
                                                       std::move(remote_path), local)));
  return id;
}

}  // namespace tamba::core::transfer
