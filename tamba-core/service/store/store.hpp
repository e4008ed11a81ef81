// The main store: the library's SQLite database with its paired devices,
// settings and migrations.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/service/store/sqlite.hpp"
#include "tamba-crypto/lib.hpp"

namespace tamba::core::store {

// A paired device's public keys (Ed25519, then X25519), as the secure link
// defines them.
using crypto::PeerKeys;

struct PeerRow {
  std::string device_id;
  std::string name;
  std::int32_t kind = 0;
  PeerKeys keys;
  std::int64_t paired_at_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::string last_addr;
  bool operator==(const PeerRow&) const = default;
};

// What a computer's greeting tells about it; empty texts change nothing.
struct PeerGreeting {
  std::string device_name;
  std::string app_version;
  std::string platform;
  std::string edition;
};

struct PeerPlatform {
  std::string platform;
  std::string edition;
  bool operator==(const PeerPlatform&) const = default;
};

// Open flags of the main store: read-write, create, no internal mutex.
// URI file names stay off: a store path is always a plain path.
inline constexpr int kStoreOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
inline constexpr int kReadSettingFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
inline constexpr std::size_t kMaxManualAddrs = 8;

// The main store's migrations; entry k moves the schema to version k+1.
extern const std::array<std::string_view, 10> kMainMigrations;

// Opens (creating when missing) and migrates the store. The file and its
// -wal/-shm companions are the owner's only (0600).
Result<sql::Db> store_open(const std::filesystem::path& path);

// Runs every migration above the stored version, each in its own immediate
// transaction; a store newer than the list is left alone.
Result<void> store_migrate(sql::Db& db, std::span<const std::string_view> migrations);

// A negative stored value reads as 0.
Result<std::uint32_t> store_user_version(sql::Db& db);

std::optional<std::string> store_get_setting(sql::Db& db, std::string_view key);
Result<void> store_set_setting(sql::Db& db, std::string_view key, std::string_view value);

// Oldest pairing first; rows that cannot be read are skipped.
std::vector<PeerRow> store_list_peers(sql::Db& db);
// On conflict keeps last_seen_ms, platform, edition, manual_addrs, app_version.
Result<void> store_upsert_peer(sql::Db& db, const PeerRow& row);
// last_seen_ms becomes now_ms(), or `seen_ms` for callers that keep their
// own clock; the texts only change the columns they are not empty for.
void store_touch_peer(sql::Db& db, std::string_view device_id, const PeerGreeting& greeting,
                      std::string_view addr);
void store_touch_peer(sql::Db& db, std::string_view device_id, std::int64_t seen_ms,
                      const PeerGreeting& greeting, std::string_view addr);
void store_rename_peer(sql::Db& db, std::string_view device_id, std::string_view name);
bool store_delete_peer(sql::Db& db, std::string_view device_id);

// Normalised, deduplicated, at most eight.
std::vector<std::string> store_peer_manual_addrs(sql::Db& db, std::string_view device_id);
// The normalised list stored, or nothing when no row matched or it failed.
std::optional<std::vector<std::string>> store_set_peer_manual_addrs(
    sql::Db& db, std::string_view device_id, const std::vector<std::string>& addrs);
std::string store_peer_app_version(sql::Db& db, std::string_view device_id);
PeerPlatform store_peer_platform(sql::Db& db, std::string_view device_id);

// One setting from another database file (never created); nothing on any
// failure.
std::optional<std::string> read_db_setting(const std::filesystem::path& path, std::string_view key);

// The manual-address list rule over any pieces: each normalised, invalid
// ones and repeats dropped, at most eight.
std::vector<std::string> manual_addrs_normalise(const std::vector<std::string_view>& pieces);

}  // namespace tamba::core::store
