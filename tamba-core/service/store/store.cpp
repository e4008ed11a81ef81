#include "tamba-core/service/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tamba-base/clip.hpp"
#include "tamba-base/wall_clock.hpp"
#include "tamba-core/net/addrs/addrs.hpp"

namespace tamba::core::store {
namespace fs = std::filesystem;

// An entry's position is its meaning: a store at version 5 starts with entry 5, which adds
// platform and edition, and ends that step at version 6. New steps go at the end, because a store
// already past an entry never runs it again, so editing or reordering old ones would leave
// existing stores with a different schema. Columns added as NOT NULL carry a default because
// SQLite requires one to fill existing rows.
const std::array<std::string_view, 10> kMainMigrations = {
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    " CREATE TABLE session_history (id TEXT PRIMARY KEY, command TEXT NOT NULL,"
    " cwd TEXT NOT NULL, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER,"
    " exit_code INTEGER);",
    "CREATE TABLE peers (device_id TEXT PRIMARY KEY, name TEXT NOT NULL, kind INTEGER NOT NULL,"
    " ed25519 BLOB NOT NULL, x25519 BLOB NOT NULL, paired_at_ms INTEGER NOT NULL,"
    " last_seen_ms INTEGER NOT NULL DEFAULT 0, last_addr TEXT NOT NULL DEFAULT '');",
    "CREATE TABLE ended_agents (session_id TEXT PRIMARY KEY, info BLOB NOT NULL,"
    " agent INTEGER NOT NULL, log_path TEXT NOT NULL, conversation TEXT NOT NULL,"
    " ended_at_ms INTEGER NOT NULL);",
    "CREATE TABLE notes (session_id TEXT PRIMARY KEY, note TEXT NOT NULL, at_ms INTEGER NOT NULL);",
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE,"
    " created_at_ms INTEGER NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0);"
    " CREATE TABLE known_projects (device_id TEXT PRIMARY KEY, list BLOB NOT NULL,"
    " at_ms INTEGER NOT NULL);",
    "ALTER TABLE peers ADD COLUMN platform TEXT NOT NULL DEFAULT '';"
    " ALTER TABLE peers ADD COLUMN edition TEXT NOT NULL DEFAULT '';",
    "ALTER TABLE peers ADD COLUMN manual_addrs TEXT NOT NULL DEFAULT '';",
    "ALTER TABLE peers ADD COLUMN app_version TEXT NOT NULL DEFAULT '';",
    "CREATE TABLE live_sessions (session_id TEXT PRIMARY KEY, info BLOB NOT NULL,"
    " agent INTEGER NOT NULL, log_path TEXT NOT NULL, seen_at_ms INTEGER NOT NULL);",
    "CREATE TABLE viewed (session_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL);",
};

namespace {

constexpr mode_t kStoreMode = 0600;

// The store file exists at 0600 before SQLite opens it; SQLite gives its
// -wal and -shm files the mode of the database file. Files left wider by
// an older run are narrowed.
void prepare_store_file(const fs::path& path) {
  // Uses the same path text as Db::open, so the mode is set on the very file SQLite will open.
  const std::string text = sql::plain_path_text(path);
  // The mode given here applies only when the file is created; the fchmod below covers one that
  // already exists. A failure is not reported at this point, and Db::open then gives its own
  // result for the path.
  const int fd = ::open(text.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStoreMode);
  if (fd >= 0) {
    (void)::fchmod(fd, kStoreMode);
    ::close(fd);
  }
  // Companion files are often absent, and a chmod that finds nothing is ignored.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    (void)::chmod((text + suffix).c_str(), kStoreMode);
  }
}

// Serves both as SQLite's lock wait, passed as 5000 milliseconds, and as the limit of the retry
// loop in set_wal.
constexpr auto kBusyTimeout = std::chrono::seconds(5);

// Switching to write-ahead logging needs the exclusive lock, and SQLite
// reports a busy file at once there instead of calling the busy handler:
// when another process opens the same new store, wait as a writer would.
Result<void> set_wal(sql::Db& db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    auto r = db.exec("PRAGMA journal_mode = WAL");
    // Only a busy file is worth another try. Success and other errors return at once, and past the
    // deadline the last busy error goes to the caller.
    if (r.ok() || sqlite3_errcode(db.get()) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<sql::Db> store_open(const fs::path& path) {
  if (path.empty()) return Error("no database path given");
  prepare_store_file(path);
  auto opened = sql::Db::open(path, kStoreOpenFlags);
  if (!opened) return std::move(opened).error();
  sql::Db db = std::move(opened).value();
  if (sqlite3_busy_timeout(db.get(),
                           static_cast<int>(std::chrono::milliseconds(kBusyTimeout).count())) !=
      SQLITE_OK) {
    return db.error();
  }
  if (auto r = set_wal(db); !r) return std::move(r).error();
  // SQLite keeps this setting per connection, not in the file, and ignores it inside a
  // transaction, so it is set at every open and before store_migrate begins one.
  if (auto r = db.exec("PRAGMA foreign_keys = ON"); !r) return std::move(r).error();
  if (auto r = store_migrate(db, kMainMigrations); !r) return std::move(r).error();
  return db;
}

// The statement ends on return, so no read is left open when store_migrate goes on to begin its
// transaction.
Result<std::uint32_t> store_user_version(sql::Db& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::uint32_t{0};
  const std::int64_t v = sqlite3_column_int64(stmt->get(), 0);
  return v < 0 ? 0u : static_cast<std::uint32_t>(v);
}

// Each round applies at most one entry. With ten entries and a store at version 8, the first round
// runs entry 8 and writes 9, the second runs entry 9 and writes 10, and the third finds nothing
// left. A failure keeps the steps already committed, and the next open resumes from there.
Result<void> store_migrate(sql::Db& db, std::span<const std::string_view> migrations) {
  const std::size_t count = migrations.size();
  for (;;) {
    auto version = store_user_version(db);
    if (!version) return std::move(version).error();
    if (*version >= count) return {};
    // Takes the write lock up front, so the version read next cannot be changed by another process
    // before the commit.
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::move(r).error();
    auto step = [&]() -> Result<void> {
      // Another process may have moved on while we waited for the lock.
      auto inner = store_user_version(db);
      if (!inner) return std::move(inner).error();
      const std::uint32_t v = *inner;
      if (v < count) {
        if (auto r = db.exec(std::string(migrations[v])); !r) return r;
        if (auto r = db.exec("PRAGMA user_version = " + std::to_string(v + 1)); !r) return r;
      }
      return db.exec("COMMIT");
    };
    // The rollback's own result is dropped so that the caller sees the error that caused it.
    if (auto r = step(); !r) {
      (void)db.exec("ROLLBACK");
      return r;
    }
  }
}

std::optional<std::string> store_get_setting(sql::Db& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, key);
  auto row = stmt->step();
  // A missing key and a failed read both give nothing.
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

Result<void> store_set_setting(sql::Db& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}

std::vector<PeerRow> store_list_peers(sql::Db& db) {
  std::vector<PeerRow> rows;
  auto stmt = db.prepare(
      "SELECT device_id, name, kind, ed25519, x25519, paired_at_ms, last_seen_ms, last_addr FROM "
      "peers ORDER BY paired_at_ms");
  if (!stmt) return rows;
  for (;;) {
    auto more = stmt->step();
    // An error while stepping ends the list like the last row does, so the rows read so far are
    // still returned.
    if (!more || !*more) break;
    auto id = stmt->column_text(0);
    auto name = stmt->column_text(1);
    auto kind = stmt->column_int32(2);
    auto ed = stmt->column_blob(3);
    auto x = stmt->column_blob(4);
    auto paired = stmt->column_int64(5);
    auto seen = stmt->column_int64(6);
    auto addr = stmt->column_text(7);
    // One column of an unexpected type, or a kind outside 32 bits, drops just this row and the
    // listing goes on.
    if (!id || !name || !kind || !ed || !x || !paired || !seen || !addr) continue;
    auto keys = crypto::peer_keys_from_slices(*ed, *x);
    if (!keys.ok()) continue;
    rows.push_back(
        PeerRow{std::move(*id), std::move(*name), *kind, *keys, *paired, *seen, std::move(*addr)});
  }
  return rows;
}

Result<void> store_upsert_peer(sql::Db& db, const PeerRow& row) {
  // last_seen_ms is written on insert but left out of the update list: pairing again with a row
  // that says 0 does not erase a stored time.
  auto stmt = db.prepare(
      "INSERT INTO peers (device_id, name, kind, ed25519, x25519, paired_at_ms, last_seen_ms, "
      "last_addr) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(device_id) DO UPDATE SET "
      "name = excluded.name, kind = excluded.kind, ed25519 = excluded.ed25519, x25519 = "
      "excluded.x25519, paired_at_ms = excluded.paired_at_ms, last_addr = excluded.last_addr");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, row.device_id)
      .bind(2, name_clip64(row.name))
      .bind(3, std::int64_t{row.kind})
      .bind_blob(4, row.keys.ed25519)
      .bind_blob(5, row.keys.x25519)
      .bind(6, row.paired_at_ms)
      .bind(7, row.last_seen_ms)
      .bind(8, row.last_addr);
  return stmt->run();
}

void store_touch_peer(sql::Db& db, std::string_view device_id, const PeerGreeting& greeting,
                      std::string_view addr) {
  // The clock value is capped at INT64_MAX before the cast, so it cannot turn negative in the
  // signed column.
  store_touch_peer(db, device_id,
                   static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms(), INT64_MAX)),
                   greeting, addr);
}

void store_touch_peer(sql::Db& db, std::string_view device_id, std::int64_t seen_ms,
                      const PeerGreeting& greeting, std::string_view addr) {
  // Numbered parameters let each text be tested and stored from a single bind. An unknown
  // device_id matches no row, so nothing is inserted.
  auto stmt = db.prepare(
      "UPDATE peers SET last_seen_ms = ?2, name = CASE WHEN ?3 = '' THEN name ELSE ?3 END, "
      "last_addr = CASE WHEN ?4 = '' THEN last_addr ELSE ?4 END, platform = CASE WHEN ?5 = '' "
      "THEN platform ELSE ?5 END, edition = CASE WHEN ?6 = '' THEN edition ELSE ?6 END, "
      "app_version = CASE WHEN ?7 = '' THEN app_version ELSE ?7 END WHERE device_id = ?1");
  if (!stmt) return;
  stmt->bind(1, device_id)
      .bind(2, seen_ms)
      .bind(3, name_clip64(greeting.device_name))
      .bind(4, addr)
      .bind(5, greeting.platform)
      .bind(6, greeting.edition)
      .bind(7, greeting.app_version);
  (void)stmt->run();
}

void store_rename_peer(sql::Db& db, std::string_view device_id, std::string_view name) {
  const std::string clipped = name_clip64(name);
  // Tested after clipping, so a name that clips to nothing also leaves the stored one alone.
  if (clipped.empty()) return;
  auto stmt = db.prepare("UPDATE peers SET name = ?2 WHERE device_id = ?1");
  if (!stmt) return;
  stmt->bind(1, device_id).bind(2, clipped);
  (void)stmt->run();
}

bool store_delete_peer(sql::Db& db, std::string_view device_id) {
  auto stmt = db.prepare("DELETE FROM peers WHERE device_id = ?1");
  if (!stmt) return false;
  stmt->bind(1, device_id);
  if (!stmt->run()) return false;
  // False covers both a failed delete and a device that was not there.
  return db.changes() > 0;
}

std::vector<std::string> manual_addrs_normalise(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    // Only kept entries count towards the limit: invalid pieces and repeats use up no place, and
    // once eight are kept the rest are not parsed.
    if (out.size() >= kMaxManualAddrs) break;
    auto normal = addrs::manual_addr_parse(piece);
    if (!normal) continue;
    // Compares normalised forms, so two spellings that normalise to the same text are stored once,
    // at the place of the first.
    if (std::find(out.begin(), out.end(), *normal) != out.end()) continue;
    out.push_back(std::move(*normal));
  }
  return out;
}

namespace {

// Returns the first column of the first row, with device_id bound as ?1. The SQL text is also the
// cache key, so callers pass fixed text and leave the id to the parameter.
std::optional<std::string> single_text(sql::Db& db, std::string_view sql,
                                       std::string_view device_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, device_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

}  // namespace

std::vector<std::string> store_peer_manual_addrs(sql::Db& db, std::string_view device_id) {
  auto stored = single_text(db, "SELECT manual_addrs FROM peers WHERE device_id = ?1", device_id);
  // An unknown device gives the same empty list as one with no addresses.
  if (!stored) return {};
  return addrs::manual_addr_list_read(*stored);
}

std::optional<std::vector<std::string>> store_set_peer_manual_addrs(
    sql::Db& db, std::string_view device_id, const std::vector<std::string>& addrs) {
  std::vector<std::string_view> pieces(addrs.begin(), addrs.end());
  std::vector<std::string> list = manual_addrs_normalise(pieces);
  auto stmt = db.prepare("UPDATE peers SET manual_addrs = ?2 WHERE device_id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, device_id).bind(2, addrs::manual_addr_list_join(list));
  if (!stmt->run()) return std::nullopt;
  // SQLite counts a matched row even when its value stays the same, so zero means that no such
  // device exists.
  if (db.changes() == 0) return std::nullopt;
  return list;
}

std::string store_peer_app_version(sql::Db& db, std::string_view device_id) {
  return single_text(db, "SELECT app_version FROM peers WHERE device_id = ?1", device_id)
      .value_or(std::string());
}

PeerPlatform store_peer_platform(sql::Db& db, std::string_view device_id) {
  auto stmt = db.prepare("SELECT platform, edition FROM peers WHERE device_id = ?1");
  if (!stmt) return {};
  stmt->bind(1, device_id);
  auto row = stmt->step();
  if (!row || !*row) return {};
  auto platform = stmt->column_text(0);
  auto edition = stmt->column_text(1);
  // Both texts come from one row and are returned together or not at all.
  if (!platform || !edition) return {};
  return PeerPlatform{std::move(*platform), std::move(*edition)};
}

std::optional<std::string> read_db_setting(const fs::path& path, std::string_view key) {
  // The flags lack SQLITE_OPEN_CREATE, so a missing file is an error here. Neither migrations nor
  // journal changes are run on the other database.
  auto opened = sql::Db::open(path, kReadSettingFlags);
  if (!opened) return std::nullopt;
  sql::Db db = std::move(opened).value();
  // Waits at most about 200 milliseconds for a lock, far less than the main store does; a file
  // locked for longer gives nothing.
  sqlite3_busy_timeout(db.get(), 200);
  return store_get_setting(db, key);
}

}  // namespace tamba::core::store
