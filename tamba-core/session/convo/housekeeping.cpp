// Keeping the conversation cache small: ended conversations expire, the
// least recently used go when the stored blobs pass the budget, and the file
// is compacted when a large share of it is free.
#include <algorithm>

#include "tamba-core/session/convo/bind.hpp"
#include "tamba-core/session/convo/cache.hpp"

namespace tamba::core::convo {

namespace {

// A failed read or a negative value counts as 0. The products built on it are then 0 too and stay
// under the free-space threshold, so no compaction runs on unknown sizes.
std::int64_t pragma_value(ConvoCache& c, std::string_view name) {
  const std::int64_t v = convo_sql::read_int(c.db, "PRAGMA " + std::string(name)).value_or(0);
  return std::max<std::int64_t>(v, 0);
}

}  // namespace

// In WAL mode the rebuilt pages go to the log first; the truncating checkpoint then moves them
// into the database file and cuts the log to zero length.
void convo_vacuum(ConvoCache& c) {
  (void)c.db.exec("VACUUM;");
  (void)c.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void convo_cache_housekeeping(ConvoCache& c, std::uint64_t now_ms) {
  for (const auto& conv : convo_list_by_recency(c)) {
    if (conv.ended_ms <= 0) continue;  // running sessions never expire
    // The latest of three times counts, so a conversation that ended 40 days ago but was opened 5
    // days ago stays. A negative opened time is raised to 0 before the cast, which would otherwise
    // turn it into a huge, never expiring one.
    const std::uint64_t latest =
        std::max({conv.info.ended_at_ms,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, conv.opened_ms)),
                  static_cast<std::uint64_t>(conv.ended_ms)});
    // The first test keeps the unsigned subtraction from wrapping when the clock stands below 30
    // days.
    if (now_ms >= kConvoExpiryMs && latest < now_ms - kConvoExpiryMs) {
      convo_delete_one(c, conv.device_id, conv.info.id);
    }
  }

  std::int64_t remaining = convo_cache_total_size(c);
  if (remaining > c.budget_bytes) {
    // Read again because expiry may have removed rows. Walking it backwards starts at the least
    // recently used, and running sessions can go here too.
    auto list = convo_list_by_recency(c);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (remaining <= c.budget_bytes) break;
      // Measured before the delete, while the rows still exist to be summed.
      const std::int64_t bytes = std::max<std::int64_t>(
          0, convo_sql::read_int(c.db,
                                 "SELECT COALESCE(SUM(LENGTH(data)), 0) "
                                 "FROM blocks WHERE device_id = ?1 AND "
                                 "session_id = ?2",
                                 std::string_view(it->device_id), std::string_view(it->info.id))
                 .value_or(0));
      convo_delete_one(c, it->device_id, it->info.id);
      remaining = std::max<std::int64_t>(0, remaining - bytes);
    }
  }

  const std::int64_t page = pragma_value(c, "page_size");
  const std::int64_t free_bytes = page * pragma_value(c, "freelist_count");
  const std::int64_t file_bytes = page * pragma_value(c, "page_count");
  // With 4,096-byte pages, 2,048 free pages just reach the 8,388,608-byte minimum, and then the
  // file may have at most 8,192 pages for a quarter of it to be free.
  if (free_bytes >= kConvoVacuumFreeBytes && 4 * free_bytes >= file_bytes) convo_vacuum(c);
}

}  // namespace tamba::core::convo
