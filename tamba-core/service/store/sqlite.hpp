// A thin RAII layer over SQLite's C interface: the connection, prepared
// statements cached per connection, and step/bind/column helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "tamba-base/error.hpp"

namespace tamba::core::store {
namespace sql {

class Db;

// One use of a prepared statement. A cached statement is reset and its
// bindings cleared when the use ends, ready for the next one.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1. A failed bind is reported by the next step.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind_blob(int index, std::span<const std::uint8_t> bytes);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done.
  Result<void> run();

  int column_type(int col) const;
  // Strictly typed reads: nothing when the column holds another type.
  std::optional<std::string> column_text(int col) const;
  std::optional<std::int64_t> column_int64(int col) const;
  std::optional<std::int32_t> column_int32(int col) const;
  std::optional<std::vector<std::uint8_t>> column_blob(int col) const;

  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* stmt, sqlite3* db, bool* busy) noexcept : stmt_(stmt), db_(db), busy_(busy) {}
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool* busy_ = nullptr;  // the cache's in-use flag; null for an owned one
  int bind_rc_ = SQLITE_OK;
};

// An open connection. Move-only; closing finalises every cached statement.
class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens `path` as a plain file path with SQLite's open `flags`. A name
  // that SQLite would read as special (":memory:", "file:...") is taken as
  // a file in the current directory instead.
  static Result<Db> open(const std::filesystem::path& path, int flags);

  sqlite3* get() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

  // Runs a batch of statements.
  Result<void> exec(const std::string& sql);
  // A statement from this connection's cache, prepared on first use.
  Result<Stmt> prepare(std::string_view sql);

  // The connection's last error text.
  std::string message() const;
  Error error() const { return Error(message()); }
  int changes() const noexcept;

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<std::unordered_map<std::string, Cached>> cache_;
};

// The text SQLite gets for `path`: relative names start with "./" so they
// never read as a URI or as ":memory:".
std::string plain_path_text(const std::filesystem::path& path);

}  // namespace sql
}  // namespace tamba::core::store
