// The entry points the API calls to start, cancel and list transfers.
// Starting never fails: every problem arrives later as the entry's failed
// state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tamba-core/session/transfer/tasks.hpp"

namespace tamba::core::transfer {

// The name shown for a file: the last component of its path, empty when
// the path has none (such as one ending in "..").
std::string transfer_display_name(const std::filesystem::path& local);

std::uint64_t remote_upload_file(const TransferEnv& env, const rt::Executor& ex,
                                 std::string device_id, const std::filesystem::path& local,
                                 std::optional<std::string> name, std::string folder = {});
std::uint64_t remote_upload_bytes(const TransferEnv& env, const rt::Executor& ex,
                                  std::string device_id, std::string name, proto::Bytes bytes);
std::uint64_t remote_download_file(const TransferEnv& env, const rt::Executor& ex,
                                   std::string device_id, std::string remote_path,
                                   const std::filesystem::path& local);

}  // namespace tamba::core::transfer
