// The two transfer tasks: an upload of a local file or a byte buffer
// through `fs.write`, and a download through `fs.read` into a temporary
// ".part" file that becomes the local file only when every announced byte
// has arrived. Each runs as its own task and reports through the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "tamba-core/session/calls/await.hpp"
#include "tamba-core/session/transfer/table.hpp"

namespace tamba::core::transfer {

inline constexpr std::size_t kTransferPiece = 32768;
inline constexpr auto kTransferProgressEvery = std::chrono::milliseconds{150};

// What the tasks need of the client: the actor's request channel, the
// clock that paces waits and progress, and the table they report to.
struct TransferEnv {
  calls::RemoteSink sink;
  rt::Clock* clock = &rt::system_clock();
  TransferTable* table = nullptr;
};

using UploadSource = std::variant<std::filesystem::path, proto::Bytes>;

// The temporary file of a download.
std::filesystem::path transfer_part_path(const std::filesystem::path& local);

rt::Task<> remote_upload_task(TransferEnv env, std::uint64_t id, std::string device_id,
                              UploadSource source, std::string name, std::string folder);
rt::Task<> remote_download_task(TransferEnv env, std::uint64_t id, std::string device_id,
                                std::string remote_path, std::filesystem::path local_path);

}  // namespace tamba::core::transfer
