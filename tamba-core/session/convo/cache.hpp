// The conversation cache, `conversations.db`: a sealed copy of the agent
// conversations received from paired computers, so a history shows at once
// (also offline) and only missing pieces are asked for again. One row per
// session in `convs`, its events in `blocks` of at most 200 consecutive
// sequence numbers. Nothing is readable without the 32-byte key.
//
// Only opening reports an error. Every other operation swallows failures:
// reads give nothing, writes are skipped. One cache is used by one thread
// at a time; the owner keeps it behind a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-core/service/store/sqlite.hpp"
#include "tamba-crypto/secret.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::convo {

inline constexpr std::size_t kConvoBlockEvents = 200;
inline constexpr std::int64_t kConvoBudgetBytes = 524'288'000;
inline constexpr std::uint64_t kConvoExpiryMs = 2'592'000'000;
inline constexpr std::int64_t kConvoVacuumFreeBytes = 8'388'608;
// Read-write, create, URI names, no connection mutex.
inline constexpr int kConvoOpenFlags = 0x8046;

extern const std::string_view kConvoMigration;

struct ConvoCache {
  store::sql::Db db;
  std::filesystem::path path;
  crypto::Secret32 key;
  rt::Clock* clock = &rt::system_clock();
  // Stored blobs that housekeeping trims down to.
  std::int64_t budget_bytes = kConvoBudgetBytes;

  std::uint64_t now_ms() const { return clock->now_ms(); }
};

struct CachedConversation {
  std::string device_id;
  std::string conversation;
  proto::v1::SessionInfo info;  // `id` is always the row's session id
  std::int64_t opened_ms = 0;
  std::int64_t ended_ms = 0;
  std::uint64_t host_first = 0;
};

// A cached range of sequence numbers, both ends included.
struct SeqRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const SeqRange&) const = default;
};

using AgentEvents = std::vector<proto::v1::AgentEvent>;

// Fails with "a 32-byte key" for a key of another length, or with the
// SQLite error of any step. `clock` gives the times written into rows.
Result<ConvoCache> convo_cache_open(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> key,
                                    rt::Clock& clock = rt::system_clock());
Result<void> convo_cache_configure(store::sql::Db& db, std::span<const std::uint8_t> key);

std::optional<CachedConversation> convo_read_conv(ConvoCache& c, std::string_view device_id,
                                                  std::string_view session_id);
// Most recently opened or updated first.
std::vector<CachedConversation> convo_list_by_recency(ConvoCache& c);

void convo_reset(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                 std::string_view conversation, const proto::v1::SessionInfo* info);
void convo_append_events(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                         std::string_view conversation, AgentEvents events,
                         std::optional<std::uint64_t> host_first);
// `run` holds consecutive sequence numbers, lowest first.
void convo_put_blocks(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                      std::span<const proto::v1::AgentEvent> run);

std::vector<SeqRange> convo_block_ranges(ConvoCache& c, std::string_view device_id,
                                         std::string_view session_id);
// Up to `limit` events just below `before`, ascending, joined without a
// gap to `before`.
AgentEvents convo_read_range(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                             std::uint64_t before, std::uint64_t limit);
AgentEvents convo_read_tail(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                            std::uint64_t limit);

void convo_touch_opened(ConvoCache& c, std::string_view device_id, std::string_view session_id);
void convo_mark_ended(ConvoCache& c, std::string_view device_id,
                      const proto::v1::SessionInfo& ended);
void convo_delete_one(ConvoCache& c, std::string_view device_id, std::string_view session_id);
void convo_forget_device(ConvoCache& c, std::string_view device_id);
void convo_cache_clear(ConvoCache& c);

std::int64_t convo_cache_total_size(ConvoCache& c);
// Expiry of ended conversations, the size budget, then compaction.
void convo_cache_housekeeping(ConvoCache& c, std::uint64_t now_ms);
void convo_vacuum(ConvoCache& c);

}  // namespace tamba::core::convo
