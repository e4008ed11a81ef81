/*
 * Wraps SQLite connections and prepared statements so that lifetimes and error codes are handled
 * in one place. Db::open creates the connection together with its cache, and Db::prepare hands out
 * a Stmt that either borrows a cached statement through a busy flag or owns a fresh one. The
 * caller binds, steps and reads columns, and the end of the Stmt gives the statement back or
 * finalises it. A borrowed Stmt points into the connection's cache, so it has to end before its Db
 * closes.
 */
#include "tamba-core/service/store/sqlite.hpp"

#include <utility>

namespace tamba::core::store {
namespace sql {

Stmt::~Stmt() { release(); }

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)),
      bind_rc_(other.bind_rc_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::exchange(other.busy_, nullptr);
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

// The busy flag decides the ending: a borrowed statement goes back to the cache without its old
// row position or values, an owned one is finalised. The flag is cleared last, once the statement
// is ready for reuse. A moved-from Stmt has a null stmt_ and stops at the first check, so nothing
// is released twice.
void Stmt::release() noexcept {
  if (stmt_ == nullptr) return;
  if (busy_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  busy_ = nullptr;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so callers may bind
  // temporaries.
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Keeps the first failure of a bind chain; a later successful bind must not hide it from step().
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (stmt_ == nullptr) return Error("statement not prepared");
  // Stops before the statement runs, so a failed bind cannot write a row with a parameter left
  // NULL.
  if (bind_rc_ != SQLITE_OK) return Error(sqlite3_errstr(bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db_));
}

Result<void> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
  }
}

int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::optional<std::string> Stmt::column_text(int col) const {
  // The type is checked before the value is fetched because SQLite's column getters convert: an
  // integer 7 would otherwise come back as the text "7".
  if (column_type(col) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Stmt::column_int64(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int32_t> Stmt::column_int32(int col) const {
  auto value = column_int64(col);
  // Out-of-range values give nothing rather than wrapping: 2147483648 is one above INT32_MAX and
  // is refused.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::vector<std::uint8_t>> Stmt::column_blob(int col) const {
  if (column_type(col) != SQLITE_BLOB) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob, which is still a value here: an empty
  // vector, not nullopt.
  if (data == nullptr || size <= 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + size);
}

Db::~Db() { close(); }

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Db::close() noexcept {
  if (cache_) {
    // Cached statements belong to the map, not to any Stmt, so they are finalised here before the
    // connection closes.
    for (auto& [text, cached] : *cache_) sqlite3_finalize(cached.stmt);
    cache_.reset();
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::string plain_path_text(const std::filesystem::path& path) {
  std::string text = path.native();
  // For example, ":memory:" becomes "./:memory:", while "/a/b.db" and an empty path stay as they
  // are.
  if (!text.empty() && text.front() != '/') text.insert(0, "./");
  return text;
}

Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  if (path.empty()) return Error("no database path given");
  // URI file names are never enabled: the path is a plain file path.
  flags &= ~SQLITE_OPEN_URI;
  sqlite3* handle = nullptr;
  const std::string text = plain_path_text(path);
  const int rc = sqlite3_open_v2(text.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. Its message is copied first, since
    // closing the handle frees that text.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return Error(std::move(message));
  }
  // Keeps result codes in their primary form, so a plain comparison with SQLITE_BUSY matches every
  // kind of busy error.
  sqlite3_extended_result_codes(handle, 0);
  Db db;
  db.db_ = handle;
  db.cache_ = std::make_unique<std::unordered_map<std::string, Cached>>();
  return db;
}

Result<void> Db::exec(const std::string& sql) {
  if (db_ == nullptr) return Error("database not open");
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error(std::move(message));
  }
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (db_ == nullptr) return Error("database not open");
  auto it = cache_->find(std::string(sql));
  if (it != cache_->end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt(it->second.stmt, db_, &it->second.busy);
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement in the text is compiled; blank text or a lone comment succeeds with a null stmt,
  // hence the second check below.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return Error(rc != SQLITE_OK ? sqlite3_errmsg(db_) : "empty statement");
  }
  if (it != cache_->end()) {
    // The cached one is in use further up the stack: this use owns its own.
    return Stmt(stmt, db_, nullptr);
  }
  // An unordered_map keeps its elements in place when it grows, so the flag's address stays valid
  // while further statements are added.
  auto [slot, inserted] = cache_->emplace(std::string(sql), Cached{stmt, true});
  (void)inserted;
  return Stmt(stmt, db_, &slot->second.busy);
}

std::string Db::message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : std::string("database not open");
}

// Counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so read it before
// running another one.
int Db::changes() const noexcept { return db_ != nullptr ? sqlite3_changes(db_) : 0; }

}  // namespace sql
}  // namespace tamba::core::store
