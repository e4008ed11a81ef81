/*
 * Stores each computer's project list as one encoded blob per device id, wrapped in a SessionList
 * so the existing wire encoding can be reused. Saving replaces the whole row, and reading decodes
 * it again.
 */
#include "tamba-core/session/projects/known_projects.hpp"

#include <algorithm>

#include "tamba-base/wall_clock.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::projects {

std::optional<ProjectList> convo_known_projects_get(store::sql::Db& db,
                                                    std::string_view device_id) {
  auto stmt = db.prepare("SELECT list FROM known_projects WHERE device_id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, device_id);
  auto row = stmt->step();
  // Two cases end here: the step failed, or it succeeded and found no row.
  if (!row || !*row) return std::nullopt;
  auto blob = stmt->column_blob(0);
  if (!blob) return std::nullopt;
  auto list = proto::decode_session_list(*blob);
  if (!list) return std::nullopt;
  return std::move(list->projects);
}

void convo_known_projects_put(store::sql::Db& db, std::string_view device_id,
                              const ProjectList& projects, std::optional<std::int64_t> at_ms) {
  proto::v1::SessionList list;
  list.projects = projects;
  const auto value = proto::encode_session_list(list);
  // The clock value is unsigned, so it is capped at INT64_MAX before the cast; a larger one would
  // turn negative. A caller's at_ms is used as given.
  const std::int64_t at =
      at_ms.value_or(static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms(), INT64_MAX)));
  auto stmt = db.prepare(
      "INSERT OR REPLACE INTO known_projects (device_id, list, at_ms) VALUES (?1, ?2, ?3)");
  if (!stmt) return;
  stmt->bind(1, device_id).bind_blob(2, value).bind(3, at);
  (void)stmt->run();
}

void convo_known_projects_forget(store::sql::Db& db, std::string_view device_id) {
  auto stmt = db.prepare("DELETE FROM known_projects WHERE device_id = ?1");
  if (!stmt) return;
  stmt->bind(1, device_id);
  (void)stmt->run();
}

}  // namespace tamba::core::projects
