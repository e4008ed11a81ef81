#include "tamba-core/engine/client_account/sync_merge.hpp"

#include <algorithm>

#include "tamba-core/service/account/sync_crypto.hpp"

namespace tamba::core::client_account {

bool sync_removed_covers(const std::vector<service_records::Removed>& removed,
                         std::string_view device_id, std::int64_t at_ms) {
  return std::any_of(removed.begin(), removed.end(),
                     [&](const auto& r) { return r.device_id == device_id && r.at_ms >= at_ms; });
}

bool sync_data_merge(service_records::SyncData& r, const service_records::SyncData& l,
                     std::int64_t now_ms) {
  const service_records::SyncData before = r;
  for (const auto& mine : l.removed) {
    auto it = std::find_if(r.removed.begin(), r.removed.end(),
                           [&](const auto& e) { return e.device_id == mine.device_id; });
    if (it != r.removed.end()) {
      it->at_ms = std::max(it->at_ms, mine.at_ms);
    } else {
      r.removed.push_back(mine);
    }
  }
  for (const auto& mine : l.computers) {
    auto it = std::find_if(r.computers.begin(), r.computers.end(),
                           [&](const auto& c) { return c.device_id == mine.device_id; });
    if (it == r.computers.end()) {
      r.computers.push_back(mine);
      continue;
    }
    if (!mine.name.empty() && mine.added_ms >= it->added_ms) it->name = mine.name;
    it->added_ms = std::max(it->added_ms, mine.added_ms);
  }
  std::erase_if(r.names, [&](const auto& n) { return !account::verify_device_name(n, now_ms); });
  for (const auto& mine : l.names) {
    if (!account::verify_device_name(mine, now_ms)) continue;
    auto it = std::find_if(r.names.begin(), r.names.end(),
                           [&](const auto& n) { return n.device_id == mine.device_id; });
    if (it == r.names.end()) {
      r.names.push_back(mine);
    } else if (it->at_ms < mine.at_ms) {
      *it = mine;
    }
  }
  if (r.names.size() > kMaxNames) {
    std::stable_sort(r.names.begin(), r.names.end(),
                     [](const auto& a, const auto& b) { return a.at_ms > b.at_ms; });
    r.names.resize(kMaxNames);
  }
  std::erase_if(r.computers, [&](const auto& c) {
    return sync_removed_covers(r.removed, c.device_id, c.added_ms);
  });
  std::erase_if(r.removed, [&](const auto& e) { return e.at_ms <= now_ms - kRemovedKeepMs; });
  return !(r == before);
}

}  // namespace tamba::core::client_account
