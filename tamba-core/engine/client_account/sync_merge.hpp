// Merging this device's view of the account into the shared sync record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::client_account {

inline constexpr std::int64_t kRemovedKeepMs = 15'552'000'000;  // 180 days
inline constexpr std::size_t kMaxNames = 64;

// An entry for the device at or after the time.
bool sync_removed_covers(const std::vector<service_records::Removed>& removed,
                         std::string_view device_id, std::int64_t at_ms);

// Merges `local` into `remote` in place; true when `remote` changed.
bool sync_data_merge(service_records::SyncData& remote, const service_records::SyncData& local,
                     std::int64_t now_ms);

}  // namespace tamba::core::client_account
