#include "tamba-core/session/convo/cache.hpp"

#include <algorithm>
#include <chrono>

#include "tamba-core/service/store/store.hpp"
#include "tamba-core/session/convo/bind.hpp"
#include "tamba-core/session/convo/seal.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::convo {
namespace v1 = proto::v1;
using convo_sql::exec;

const std::string_view kConvoMigration =
    "CREATE TABLE convs (device_id TEXT NOT NULL, session_id TEXT NOT NULL,"
    " conversation TEXT NOT NULL, info BLOB NOT NULL,"
    " opened_ms INTEGER NOT NULL DEFAULT 0, updated_ms INTEGER NOT NULL DEFAULT 0,"
    " ended_ms INTEGER NOT NULL DEFAULT 0, host_first INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (device_id, session_id));"
    " CREATE TABLE blocks (device_id TEXT NOT NULL, session_id TEXT NOT NULL,"
    " first INTEGER NOT NULL, last INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY (device_id, session_id, first));";

namespace {

std::int64_t as_db_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX));
}

}  // namespace

Result<void> convo_cache_configure(store::sql::Db& db, std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Error("a 32-byte key");
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) return db.error();
  if (auto r = db.exec("PRAGMA journal_mode = WAL"); !r) return r;
  if (auto r = db.exec("PRAGMA journal_size_limit = 4194304"); !r) return r;
  const std::string_view migrations[] = {kConvoMigration};
  return store::store_migrate(db, migrations);
}

Result<ConvoCache> convo_cache_open(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> key, rt::Clock& clock) {
  auto opened = store::sql::Db::open(path, kConvoOpenFlags);
  if (!opened) return std::move(opened).error();
  // On failure the connection closes with `db` going out of scope.
  store::sql::Db db = std::move(opened).value();
  if (auto r = convo_cache_configure(db, key); !r) return std::move(r).error();
  ConvoCache c;
  c.db = std::move(db);
  c.path = path;
  c.key = crypto::Secret32(key.first<32>());
  c.clock = &clock;
  return c;
}

std::optional<CachedConversation> convo_read_conv(ConvoCache& c, std::string_view device_id,
                                                  std::string_view session_id) {
  auto stmt = convo_sql::prepare_bound(
      c.db,
      "SELECT conversation, info, opened_ms, ended_ms, host_first FROM convs WHERE device_id = "
      "?1 AND session_id = ?2",
      device_id, session_id);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto conversation = stmt->column_text(0);
  auto info = stmt->column_blob(1);
  auto opened = stmt->column_int64(2);
  auto ended = stmt->column_int64(3);
  auto host_first = stmt->column_int64(4);
  if (!conversation || !info || !opened || !ended || !host_first) return std::nullopt;
  CachedConversation out;
  out.device_id = std::string(device_id);
  out.conversation = std::move(*conversation);
  if (auto plain = convo_unseal(c.key, convo_info_ad(device_id, session_id), *info)) {
    if (auto decoded = proto::decode_session_info(*plain)) out.info = std::move(*decoded);
  }
  out.info.id = std::string(session_id);
  out.opened_ms = *opened;
  out.ended_ms = *ended;
  out.host_first = static_cast<std::uint64_t>(*host_first);
  return out;
}

std::vector<CachedConversation> convo_list_by_recency(ConvoCache& c) {
  std::vector<std::pair<std::string, std::string>> ids;
  if (auto stmt = c.db.prepare(
          "SELECT device_id, session_id FROM convs ORDER BY MAX(opened_ms, updated_ms) DESC")) {
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;
      auto d = stmt->column_text(0);
      auto s = stmt->column_text(1);
      if (d && s) ids.emplace_back(std::move(*d), std::move(*s));
    }
  }
  std::vector<CachedConversation> out;
  for (const auto& [d, s] : ids) {
    if (auto conv = convo_read_conv(c, d, s)) out.push_back(std::move(*conv));
  }
  return out;
}

void convo_reset(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                 std::string_view conversation, const v1::SessionInfo* info) {
  if (conversation.empty()) return;
  const std::int64_t now = as_db_ms(c.now_ms());
  auto existing = convo_read_conv(c, device_id, session_id);
  if (existing && existing->conversation != conversation) {
    exec(c.db, "DELETE FROM blocks WHERE device_id = ?1 AND session_id = ?2", device_id,
         session_id);
    exec(c.db,
         "UPDATE convs SET conversation = ?3, host_first = 0, ended_ms = 0 WHERE device_id = ?1 "
         "AND session_id = ?2",
         device_id, session_id, conversation);
  }
  v1::SessionInfo stored;
  if (info != nullptr) {
    stored = *info;
  } else if (existing) {
    stored = std::move(existing->info);
  } else {
    stored.id = std::string(session_id);
  }
  const auto sealed = convo_info_seal(c.key, convo_info_ad(device_id, session_id),
                                      proto::encode_session_info(stored));
  exec(c.db,
       "INSERT INTO convs (device_id, session_id, conversation, info, updated_ms) VALUES (?1, ?2, "
       "?3, ?4, ?5)\nON CONFLICT(device_id, session_id) DO UPDATE SET info = excluded.info",
       device_id, session_id, conversation, std::span<const std::uint8_t>(sealed), now);
}

void convo_touch_opened(ConvoCache& c, std::string_view device_id, std::string_view session_id) {
  exec(c.db, "UPDATE convs SET opened_ms = ?3 WHERE device_id = ?1 AND session_id = ?2", device_id,
       session_id, as_db_ms(c.now_ms()));
}

void convo_mark_ended(ConvoCache& c, std::string_view device_id, const v1::SessionInfo& ended) {
  if (ended.conversation.empty()) return;
  convo_reset(c, device_id, ended.id, ended.conversation, &ended);
  const std::uint64_t at = ended.ended_at_ms >= 1 ? ended.ended_at_ms : c.now_ms();
  exec(c.db,
       "UPDATE convs SET ended_ms = ?3 WHERE device_id = ?1 AND session_id = ?2 AND ended_ms = 0",
       device_id, std::string_view(ended.id), as_db_ms(at));
}

void convo_delete_one(ConvoCache& c, std::string_view device_id, std::string_view session_id) {
  exec(c.db, "DELETE FROM blocks WHERE device_id = ?1 AND session_id = ?2", device_id, session_id);
  exec(c.db, "DELETE FROM convs WHERE device_id = ?1 AND session_id = ?2", device_id, session_id);
}

void convo_forget_device(ConvoCache& c, std::string_view device_id) {
  exec(c.db, "DELETE FROM blocks WHERE device_id = ?1", device_id);
  exec(c.db, "DELETE FROM convs WHERE device_id = ?1", device_id);
}

void convo_cache_clear(ConvoCache& c) {
  (void)c.db.exec("DELETE FROM blocks; DELETE FROM convs;");
  convo_vacuum(c);
}

std::int64_t convo_cache_total_size(ConvoCache& c) {
  const std::int64_t blocks =
      convo_sql::read_int(c.db, "SELECT COALESCE(SUM(LENGTH(data)), 0) FROM blocks").value_or(0);
  const std::int64_t infos =
      convo_sql::read_int(c.db, "SELECT COALESCE(SUM(LENGTH(info)), 0) FROM convs").value_or(0);
  return std::max<std::int64_t>(0, blocks + infos);
}

}  // namespace tamba::core::convo
