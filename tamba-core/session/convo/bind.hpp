// Statement helpers of the conversation cache: positional binding of texts,
// numbers and blobs in one call, and single-number reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "tamba-core/service/store/sqlite.hpp"

namespace tamba::core::convo {
namespace convo_sql {

inline void bind_one(store::sql::Stmt& s, int i, std::string_view v) { s.bind(i, v); }
inline void bind_one(store::sql::Stmt& s, int i, std::int64_t v) { s.bind(i, v); }
inline void bind_one(store::sql::Stmt& s, int i, std::span<const std::uint8_t> v) {
  s.bind_blob(i, v);
}

template <class... A>
Result<store::sql::Stmt> prepare_bound(store::sql::Db& db, std::string_view text,
                                       const A&... args) {
  auto stmt = db.prepare(text);
  if (!stmt) return stmt;
  int i = 0;
  (bind_one(*stmt, ++i, args), ...);
  return stmt;
}

// Runs one statement; false when any step failed.
template <class... A>
bool exec(store::sql::Db& db, std::string_view text, const A&... args) {
  auto stmt = prepare_bound(db, text, args...);
  return stmt && stmt->run().ok();
}

// The first column of the first row as a number; nothing on failure.
template <class... A>
std::optional<std::int64_t> read_int(store::sql::Db& db, std::string_view text, const A&... args) {
  auto stmt = prepare_bound(db, text, args...);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_int64(0);
}

}  // namespace convo_sql
}  // namespace tamba::core::convo
