/*
 * Checks the SQLite store: how a database file is opened and brought up to date, and the settings
 * and peer functions that work on it. store_open applies the steps of kMainMigrations in order,
 * with the user version counting the steps done, up to 10. Tests reach it through open_ok, or use
 * raw to prepare or inspect a file without migrating it. kSchema holds the expected result, so a
 * new migration needs matching changes there and wherever the version 10 is written out. Inner
 * scopes close one connection before the next step of a test looks at the file.
 */
#include "tamba-core/service/store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <tuple>

#include "log/child.hpp"
#include "log/temp_dir.hpp"

namespace tamba::core::store {
namespace {
namespace fs = std::filesystem;
using sql::Db;

// Gives 0 when the file cannot be read, which no permission check here expects, so a missing file
// fails the test. The mask drops the file type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A failure is recorded and an empty Db returned, because the fatal gtest assertions cannot be
// used in a function that returns a value.
Db open_ok(const fs::path& path) {
  auto db = store_open(path);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return db.ok() ? std::move(db).value() : Db();
}

// Opens the file without store_open, so no migration runs, and creates it when it is missing.
Db raw(const fs::path& path) {
  auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// A failed assertion leaves only this helper; the calling test carries on.
void exec_ok(Db& db, const std::string& text) {
  auto r = db.exec(text);
  ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
}

// Reads the first column of the first row, so the query must yield at least one row.
std::int64_t int_of(Db& db, const std::string& query) {
  auto stmt = db.prepare(query);
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->step().value());
  return sqlite3_column_int64(stmt->get(), 0);
}

// (type, name, tbl_name) of every schema object.
using Objects = std::vector<std::tuple<std::string, std::string, std::string>>;
// The automatic indexes SQLite makes for keys are listed too. The order by type and name is the
// same one expected_objects gets from sorting its tuples.
Objects schema_objects(Db& db) {
  Objects out;
  auto stmt = db.prepare("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name");
  while (stmt->step().value()) {
    out.emplace_back(*stmt->column_text(0), *stmt->column_text(1), *stmt->column_text(2));
  }
  return out;
}

// name, type, notnull, default, pk of each column, in order.
using Column = std::tuple<std::string, std::string, int, std::string, int>;
std::vector<Column> columns(Db& db, const std::string& table) {
  std::vector<Column> out;
  auto stmt =
      db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  stmt->bind(1, table);
  while (stmt->step().value()) {
    out.emplace_back(
        *stmt->column_text(0), *stmt->column_text(1), static_cast<int>(*stmt->column_int64(2)),
        stmt->column_text(3).value_or("NULL"), static_cast<int>(*stmt->column_int64(4)));
  }
  return out;
}

// Defaults are the SQL text, so '' in quotes is an empty string. The key columns show 0 for
// notnull because SQLite does not imply NOT NULL for a TEXT primary key. Column order counts:
// columns added by ALTER TABLE land at the end, as app_version from step 8 does.
const std::map<std::string, std::vector<Column>> kSchema = {
    {"settings", {{"key", "TEXT", 0, "NULL", 1}, {"value", "TEXT", 1, "NULL", 0}}},
    {"session_history",
     {{"id", "TEXT", 0, "NULL", 1},
      {"command", "TEXT", 1, "NULL", 0},
      {"cwd", "TEXT", 1, "NULL", 0},
      {"started_at_ms", "INTEGER", 1, "NULL", 0},
      {"ended_at_ms", "INTEGER", 0, "NULL", 0},
      {"exit_code", "INTEGER", 0, "NULL", 0}}},
    {"peers",
     {{"device_id", "TEXT", 0, "NULL", 1},
      {"name", "TEXT", 1, "NULL", 0},
      {"kind", "INTEGER", 1, "NULL", 0},
      {"ed25519", "BLOB", 1, "NULL", 0},
      {"x25519", "BLOB", 1, "NULL", 0},
      {"paired_at_ms", "INTEGER", 1, "NULL", 0},
      {"last_seen_ms", "INTEGER", 1, "0", 0},
      {"last_addr", "TEXT", 1, "''", 0},
      {"platform", "TEXT", 1, "''", 0},
      {"edition", "TEXT", 1, "''", 0},
      {"manual_addrs", "TEXT", 1, "''", 0},
      {"app_version", "TEXT", 1, "''", 0}}},
    {"ended_agents",
     {{"session_id", "TEXT", 0, "NULL", 1},
      {"info", "BLOB", 1, "NULL", 0},
      {"agent", "INTEGER", 1, "NULL", 0},
      {"log_path", "TEXT", 1, "NULL", 0},
      {"conversation", "TEXT", 1, "NULL", 0},
      {"ended_at_ms", "INTEGER", 1, "NULL", 0}}},
    {"notes",
     {{"session_id", "TEXT", 0, "NULL", 1},
      {"note", "TEXT", 1, "NULL", 0},
      {"at_ms", "INTEGER", 1, "NULL", 0}}},
    {"projects",
     {{"id", "TEXT", 0, "NULL", 1},
      {"name", "TEXT", 1, "NULL", 0},
      {"path", "TEXT", 1, "NULL", 0},
      {"created_at_ms", "INTEGER", 1, "NULL", 0},
      {"sort_order", "INTEGER", 1, "0", 0}}},
    {"known_projects",
     {{"device_id", "TEXT", 0, "NULL", 1},
      {"list", "BLOB", 1, "NULL", 0},
      {"at_ms", "INTEGER", 1, "NULL", 0}}},
    {"live_sessions",
     {{"session_id", "TEXT", 0, "NULL", 1},
      {"info", "BLOB", 1, "NULL", 0},
      {"agent", "INTEGER", 1, "NULL", 0},
      {"log_path", "TEXT", 1, "NULL", 0},
      {"seen_at_ms", "INTEGER", 1, "NULL", 0}}},
    {"viewed", {{"session_id", "TEXT", 0, "NULL", 1}, {"at_ms", "INTEGER", 1, "NULL", 0}}},
};

Objects expected_objects() {
  Objects out;
  // Primary keys on TEXT columns and the UNIQUE path become automatic indexes.
  for (const auto& [table, cols] : kSchema) {
    // Two entries for each of the nine tables, and one more for the UNIQUE path, make 19 objects.
    out.emplace_back("index", "sqlite_autoindex_" + table + "_1", table);
    out.emplace_back("table", table, table);
  }
  out.emplace_back("index", "sqlite_autoindex_projects_2", "projects");
  // The loop alternates indexes and tables, while schema_objects lists all indexes first.
  std::sort(out.begin(), out.end());
  return out;
}

void expect_full_schema(Db& db) {
  EXPECT_EQ(store_user_version(db).value(), 10u);
  EXPECT_EQ(schema_objects(db), expected_objects());
  // The object list compares names only, so the columns are checked table by table as well.
  for (const auto& [table, cols] : kSchema) EXPECT_EQ(columns(db, table), cols) << table;
}

TEST(Store, FreshStoreHasTheMigratedSchema) {
  test::TempDir dir;
  const fs::path path = dir / "quorlet.db";
  {
    Db db = open_ok(path);
    expect_full_schema(db);
    // This setting belongs to the connection and not to the file, so it has to be read on the one
    // store_open returned.
    EXPECT_EQ(int_of(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(int_of(db, "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  }
  Db before = raw(path);
  // SQLite changes this number whenever the schema changes. An equal value after the second open
  // shows that no step altered a table, which comparing the final schema alone could not.
  const auto cookie = int_of(before, "PRAGMA schema_version");
  {
    Db again = open_ok(path);
    expect_full_schema(again);
  }
  EXPECT_EQ(int_of(before, "PRAGMA schema_version"), cookie);  // nothing was migrated again
}

Db store_at_version(const fs::path& path, std::size_t version) {
  Db db = raw(path);
  // Each step raises the version by one, so the first 7 steps give version 7 and
  // kMainMigrations[7] is step 8.
  auto r = store_migrate(db, std::span(kMainMigrations).first(version));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(store_user_version(db).value(), version);
  return db;
}

TEST(Store, FailedMigrationKeepsEarlierStepsAndResumes) {
  test::TempDir dir;
  const fs::path path = dir / "quorlet.db";
  {
    Db db = store_at_version(path, 7);
    // In the way of migration 9.
    exec_ok(db, "CREATE TABLE live_sessions (other TEXT)");
  }
  // Opening runs step 8, which commits, and then step 9 fails on the table that is in its way.
  auto failed = store_open(path);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("live_sessions already exists"), std::string::npos)
      << failed.error().message();
  {
    Db db = raw(path);
    // The version stays at the last step that succeeded, and app_version, which step 8 adds, is
    // there. The viewed table comes from a later step and must be absent.
    EXPECT_EQ(store_user_version(db).value(), 8u);
    EXPECT_EQ(
        int_of(db, "SELECT count(*) FROM pragma_table_info('peers') WHERE name = 'app_version'"),
        1);
    EXPECT_EQ(int_of(db, "SELECT count(*) FROM sqlite_master WHERE name = 'viewed'"), 0);
    // With the obstacle gone, the next open goes on from step 9 to version 10.
    exec_ok(db, "DROP TABLE live_sessions");
  }
  Db resumed = open_ok(path);
  expect_full_schema(resumed);
}

TEST(Store, MigrationCutOffByAProcessDeathResumes) {
  test::TempDir dir;
  const fs::path path = dir / "quorlet.db";
  { Db db = store_at_version(path, 7); }
  // A process dies in the middle of step 8, its transaction never committed.
  EXPECT_EQ(test::run_in_child([&] {
              // The child opens its own connection, as an SQLite connection must not be carried
              // across a fork. Leaving through _exit runs no destructors, so nothing closes the
              // database or rolls back in an orderly way.
              Db db = raw(path);
              exec_ok(db, "BEGIN IMMEDIATE");
              exec_ok(db, std::string(kMainMigrations[7]));
              ::_exit(::testing::Test::HasFailure() ? 1 : 0);
            }),
            0);
  {
    Db db = raw(path);
    // The step and its version number are undone together: still 7, and no app_version column. The
    // next open can therefore run step 8 from its start.
    EXPECT_EQ(store_user_version(db).value(), 7u);
    EXPECT_EQ(
        int_of(db, "SELECT count(*) FROM pragma_table_info('peers') WHERE name = 'app_version'"),
        0);
  }
  Db resumed = open_ok(path);
  expect_full_schema(resumed);
}

TEST(Store, EachStepIsItsOwnTransaction) {
  test::TempDir dir;
  const fs::path path = dir / "x.db";
  Db db = raw(path);
  // The second step fails in its second statement, after its CREATE TABLE has already worked, so a
  // missing rollback would leave table b behind.
  const std::string_view steps[] = {
      "CREATE TABLE a (x);", "CREATE TABLE b (x); SELECT nope FROM a;", "CREATE TABLE c (x);"};
  auto r = store_migrate(db, steps);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no such column: nope"), std::string::npos);
  // Only the first step counts; the third is not tried after a failure.
  EXPECT_EQ(store_user_version(db).value(), 1u);
  // The failing step left nothing behind, not even its first statement.
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0);
  EXPECT_TRUE(db.exec("BEGIN IMMEDIATE; COMMIT;").ok());  // no transaction left open
}

TEST(Store, NewerStoreIsLeftUntouched) {
  test::TempDir dir;
  const fs::path path = dir / "quorlet.db";
  {
    Db db = raw(path);
    // Version 12 is above the 10 steps known here, as if a later program had written the file.
    exec_ok(db, "CREATE TABLE future (x TEXT); PRAGMA user_version = 12;");
  }
  // Opening still succeeds, but it runs no step, adds no table and does not lower the version.
  Db db = open_ok(path);
  EXPECT_EQ(store_user_version(db).value(), 12u);
  EXPECT_EQ(schema_objects(db), (Objects{{"table", "future", "future"}}));
}

TEST(Store, NegativeVersionReadsAsZero) {
  test::TempDir dir;
  Db db = raw(dir / "n.db");
  // SQLite keeps this number as a signed value. Taken directly as unsigned, -4 would look like a
  // huge version and the store would pass for a newer one.
  exec_ok(db, "PRAGMA user_version = -4");
  EXPECT_EQ(store_user_version(db).value(), 0u);
}

TEST(Store, FilesAreOwnerOnly) {
  test::TempDir dir;
  const fs::path path = dir / "quorlet.db";
  // With no umask the system removes no permission bits, so the 0600 below must come from the
  // store itself.
  const mode_t old = ::umask(0);
  {
    Db db = open_ok(path);
    // The write makes SQLite create the -wal and -shm files. They are checked while the connection
    // is open because closing the last connection normally removes them.
    ASSERT_TRUE(store_set_setting(db, "server_url", "https://example.test").ok());
    EXPECT_TRUE(fs::exists(dir / "quorlet.db-wal"));
    EXPECT_TRUE(fs::exists(dir / "quorlet.db-shm"));
    for (const char* name : {"quorlet.db", "quorlet.db-wal", "quorlet.db-shm"}) {
      EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    }
  }
  ::umask(old);
  // A store an older run left readable by others is narrowed on open.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The file was just set to 0644, so 0600 now shows that opening also corrects a file that
  // already exists.
  Db db = open_ok(path);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(Store, PathIsNeverAnSqliteUri) {
  test::TempDir dir;
  const fs::path cwd = fs::current_path();
  // The names must reach the store as they stand: with a directory in front, ":memory:" would no
  // longer be special to SQLite. So the test moves into the temporary directory and goes back at
  // the end.
  fs::current_path(dir.path());
  for (const char* name : {"file:evil.db?mode=memory", ":memory:", "file::memory:?cache=shared"}) {
    {
      Db db = open_ok(name);
      ASSERT_TRUE(store_set_setting(db, "k", "v").ok());
    }
    // A file with the literal name must exist, and the value must still be there after reopening;
    // an in-memory database would fail both.
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    Db again = open_ok(name);
    EXPECT_EQ(store_get_setting(again, "k"), "v") << name;
  }
  fs::current_path(cwd);
  EXPECT_FALSE(store_open("").ok());
}

// A step applied twice would fail its CREATE TABLE, so both opening
// processes succeeding means each step ran once.
TEST(Store, TwoProcessesMigrateAFreshStoreOnce) {
  // Whether the two processes collide depends on timing, so the race is run eight times, each on a
  // fresh file.
  for (int round = 0; round < 8; ++round) {
    test::TempDir dir;
    const fs::path path = dir / "quorlet.db";
    // The children wait on this pipe. A read ends when every write end is closed, so each child
    // closes its own copy first, and the parent's closing lets both go on together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      if (kid == 0) {
        ::close(gate[1]);
        char go = 0;
        (void)!::read(gate[0], &go, 1);
        // Failures are printed and turned into an exit code, since a gtest failure recorded in a
        // child would not reach the parent.
        auto db = store_open(path);
        if (!db.ok()) std::fprintf(stderr, "open failed: %s\n", db.error().message().c_str());
        ::_exit(db.ok() && store_user_version(*db).value() == 10 ? 0 : 1);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both start at once
    for (pid_t kid : kids) {
      int status = 0;
      ::waitpid(kid, &status, 0);
      // A child killed by a signal fails too, as it did not exit normally.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    Db db = open_ok(path);
    expect_full_schema(db);
  }
}

TEST(Store, Settings) {
  test::TempDir dir;
  Db db = open_ok(dir / "quorlet.db");
  EXPECT_EQ(store_get_setting(db, "server_url"), std::nullopt);
  // Setting a key twice replaces the value and does not fail on the primary key.
  ASSERT_TRUE(store_set_setting(db, "server_url", "https://a.test").ok());
  ASSERT_TRUE(store_set_setting(db, "server_url", "https://b.test").ok());
  ASSERT_TRUE(store_set_setting(db, "wake:DEV1", "").ok());
  EXPECT_EQ(store_get_setting(db, "server_url"), "https://b.test");
  EXPECT_EQ(store_get_setting(db, "wake:DEV1"), "");
  // A key is data, never SQL.
  ASSERT_TRUE(store_set_setting(db, "x'); DROP TABLE settings; --", "1").ok());
  EXPECT_EQ(store_get_setting(db, "x'); DROP TABLE settings; --"), "1");

  // Without the table a read looks the same as an absent setting, while a write reports its
  // failure.
  exec_ok(db, "DROP TABLE settings");
  EXPECT_EQ(store_get_setting(db, "server_url"), std::nullopt);
  EXPECT_FALSE(store_set_setting(db, "server_url", "x").ok());
}

// The fill byte tells key sets apart: 1 gives keys of 1s and 2s, 9 gives 9s and 10s. The pairing
// time decides the place in the list.
PeerRow peer(std::string id, std::int64_t paired, std::uint8_t fill = 1) {
  PeerRow row;
  row.device_id = std::move(id);
  row.name = "Desk " + row.device_id;
  row.kind = 1;
  row.keys.ed25519.fill(fill);
  row.keys.x25519.fill(static_cast<std::uint8_t>(fill + 1));
  row.paired_at_ms = paired;
  row.last_seen_ms = 0;
  row.last_addr = "10.0.0.2:47821";
  return row;
}

TEST(Store, PeersListOldestFirstAndSkipBadRows) {
  test::TempDir dir;
  Db db = open_ok(dir / "quorlet.db");
  // B goes in first but was paired later, so the expected order can only come from the pairing
  // time.
  ASSERT_TRUE(store_upsert_peer(db, peer("B", 200)).ok());
  ASSERT_TRUE(store_upsert_peer(db, peer("A", 100)).ok());
  // A key one byte short, 31 instead of 32. Its time of 150 lies between the two good rows, so it
  // would appear in the middle if it were accepted.
  exec_ok(db,
          "INSERT INTO peers (device_id, name, kind, ed25519, x25519, paired_at_ms) VALUES "
          "('SHORT', 'n', 1, zeroblob(31), zeroblob(32), 150)");
  // This key has the right length of 32 but is stored as text, which SQLite permits in a BLOB
  // column. The reader has to check the type as well as the length.
  exec_ok(db,
          "INSERT INTO peers (device_id, name, kind, ed25519, x25519, paired_at_ms) VALUES "
          "('TEXTKEY', 'n', 1, '" +
              std::string(32, 'k') + "', zeroblob(32), 160)");
  const auto rows = store_list_peers(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], peer("A", 100));
  EXPECT_EQ(rows[1], peer("B", 200));
}

TEST(Store, UpsertKeepsWhatTheDeviceToldUs) {
  test::TempDir dir;
  Db db = open_ok(dir / "quorlet.db");
  ASSERT_TRUE(store_upsert_peer(db, peer("D", 100)).ok());
  // No time is passed here, so the store takes the current one, and last_seen_ms becomes greater
  // than 0.
  store_touch_peer(db, "D", {"", "1.1.27", "linux", "pro"}, "");
  ASSERT_TRUE(store_set_peer_manual_addrs(db, "D", {"10.1.1.1"}).has_value());
  const auto seen = store_list_peers(db).at(0).last_seen_ms;
  EXPECT_GT(seen, 0);

  // The same device is paired again with new keys, a later pairing time and a last_seen_ms of 5.
  PeerRow again = peer("D", 300, 9);
  again.name = std::string(70, 'x');
  again.last_seen_ms = 5;
  ASSERT_TRUE(store_upsert_peer(db, again).ok());
  const PeerRow row = store_list_peers(db).at(0);
  // Names are cut to 64 characters, here from 70.
  EXPECT_EQ(row.name, std::string(64, 'x'));
  EXPECT_EQ(row.keys, again.keys);
  EXPECT_EQ(row.paired_at_ms, 300);
  // The 5 from the new row is ignored. The time last seen, the manual addresses, the version and
  // the platform belong to the existing row and survive a new pairing.
  EXPECT_EQ(row.last_seen_ms, seen);
  EXPECT_EQ(store_peer_manual_addrs(db, "D"), std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(store_peer_app_version(db, "D"), "1.1.27");
  EXPECT_EQ(store_peer_platform(db, "D"), (PeerPlatform{"linux", "pro"}));
}

TEST(Store, TouchRenameDelete) {
  test::TempDir dir;
  Db db = open_ok(dir / "quorlet.db");
  ASSERT_TRUE(store_upsert_peer(db, peer("D", 100)).ok());
  // This touch moves only last_seen_ms; the name and the address from pairing stay.
  store_touch_peer(db, "D", {"", "", "", ""}, "");
  PeerRow row = store_list_peers(db).at(0);
  EXPECT_EQ(row.name, "Desk D");
  EXPECT_EQ(row.last_addr, "10.0.0.2:47821");
  EXPECT_GT(row.last_seen_ms, 0);

  // A name the device reports replaces the stored one, with the blanks around it removed.
  store_touch_peer(db, "D", {"  Studio  ", "1.2.0", "macos", "home"}, "192.168.5.5:47821");
  row = store_list_peers(db).at(0);
  EXPECT_EQ(row.name, "Studio");
  EXPECT_EQ(row.last_addr, "192.168.5.5:47821");
  EXPECT_EQ(store_peer_app_version(db, "D"), "1.2.0");
  EXPECT_EQ(store_peer_platform(db, "D"), (PeerPlatform{"macos", "home"}));

  // A caller's own clock reading is stored as it is.
  store_touch_peer(db, "D", 4242, {"", "", "", ""}, "");
  EXPECT_EQ(store_list_peers(db).at(0).last_seen_ms, 4242);
  EXPECT_EQ(store_list_peers(db).at(0).name, "Studio");

  // A name of blanks alone has nothing left after trimming, so the old name is kept.
  store_rename_peer(db, "D", "    ");
  EXPECT_EQ(store_list_peers(db).at(0).name, "Studio");
  store_rename_peer(db, "D", " Office ");
  EXPECT_EQ(store_list_peers(db).at(0).name, "Office");

  // The result tells whether a row was removed, so an unknown device gives false.
  EXPECT_FALSE(store_delete_peer(db, "nobody"));
  EXPECT_TRUE(store_delete_peer(db, "D"));
  EXPECT_TRUE(store_list_peers(db).empty());
  EXPECT_EQ(store_peer_app_version(db, "D"), "");
  EXPECT_EQ(store_peer_platform(db, "D"), PeerPlatform{});
  EXPECT_TRUE(store_peer_manual_addrs(db, "D").empty());
}

TEST(Store, ManualAddresses) {
  test::TempDir dir;
  Db db = open_ok(dir / "quorlet.db");
  ASSERT_TRUE(store_upsert_peer(db, peer("D", 100)).ok());
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += (i > 1 ? "," : "") + ("10.0.0." + std::to_string(i));
  // Written straight into the column, past the setter, to show that reading applies the limit of
  // eight by itself: ten go in and the first eight come out.
  exec_ok(db, "UPDATE peers SET manual_addrs = '" + ten + "'");
  auto got = store_peer_manual_addrs(db, "D");
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), "10.0.0.1");
  EXPECT_EQ(got.back(), "10.0.0.8");

  // A repeat or an invalid piece does not use up one of the eight places.
  exec_ok(db,
          "UPDATE peers SET manual_addrs = '10.0.0.1,10.0.0.1,bad host,,http://x,10.0.0.2,"
          "10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8,10.0.0.9'");
  got = store_peer_manual_addrs(db, "D");
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[1], "10.0.0.2");
  EXPECT_EQ(got.back(), "10.0.0.8");

  // Addresses are trimmed and put in lower case before they are compared, so the first two become
  // one. "a,b" is refused, as the comma separates addresses in the column. Two of the four remain,
  // and the caller gets back what was stored.
  auto stored = store_set_peer_manual_addrs(
      db, "D", {" Box.Example.COM ", "box.example.com", "a,b", "192.168.1.9:2222"});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (std::vector<std::string>{"box.example.com", "192.168.1.9:2222"}));
  EXPECT_EQ(int_of(db, "SELECT manual_addrs = 'box.example.com,192.168.1.9:2222' FROM peers"), 1);
  EXPECT_EQ(store_peer_manual_addrs(db, "D"), *stored);

  // An unknown device gives no value, whereas an empty list for a known one succeeds and clears
  // its addresses.
  EXPECT_FALSE(store_set_peer_manual_addrs(db, "nobody", {"10.0.0.1"}).has_value());
  ASSERT_TRUE(store_set_peer_manual_addrs(db, "D", {}).has_value());
  EXPECT_TRUE(store_peer_manual_addrs(db, "D").empty());
}

TEST(Store, ReadSettingOfAnotherDatabase) {
  test::TempDir dir;
  const fs::path missing = dir / "tamba.db";
  EXPECT_EQ(read_db_setting(missing, "device_id"), std::nullopt);
  // Looking up a setting must not create the file, as a plain open with the create flag would.
  EXPECT_FALSE(fs::exists(missing));
  {
    Db db = raw(missing);
    exec_ok(db, "CREATE TABLE other (x)");
  }
  // A database that exists but has no settings table reads as having no setting, not as an error.
  EXPECT_EQ(read_db_setting(missing, "device_id"), std::nullopt);
  {
    Db db = raw(missing);
    // The settings table is all the lookup needs; this file has none of the store's other tables
    // and no version set.
    exec_ok(db,
            "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT INTO settings VALUES ('device_id', 'ABCDEFGHIJKLMNOP')");
  }
  EXPECT_EQ(read_db_setting(missing, "device_id"), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(read_db_setting(missing, "absent"), std::nullopt);
}

TEST(Store, CachedStatementsAreReused) {
  test::TempDir dir;
  Db db = open_ok(dir / "quorlet.db");
  sqlite3_stmt* first = nullptr;
  {
    auto a = db.prepare("SELECT value FROM settings WHERE key = ?1");
    first = a->get();
    // Nested use of the same text gets its own statement.
    auto b = db.prepare("SELECT value FROM settings WHERE key = ?1");
    // The first statement is still held, and sharing it would let one user reset or rebind the
    // other's query.
    EXPECT_NE(b->get(), first);
  }
  // Both holders are gone by now, so the same text gets the earlier prepared statement back and is
  // not prepared again.
  auto c = db.prepare("SELECT value FROM settings WHERE key = ?1");
  EXPECT_EQ(c->get(), first);
  EXPECT_FALSE(c->step().value());  // reset and unbound since its last use
}

}  // namespace
}  // namespace tamba::core::store
