// The known projects store: per paired computer, the last project list it
// reported, kept in the main store's `known_projects` table so the list can
// be shown before the computer answers again or while it is offline. The
// value is a SessionList with only its projects filled. Nothing here
// reports an error: reads give nothing, writes are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tamba-core/service/store/sqlite.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::projects {

using ProjectList = std::vector<proto::v1::Project>;

// The stored list in stored order; nothing when there is no row or its
// value does not decode.
std::optional<ProjectList> convo_known_projects_get(store::sql::Db& db, std::string_view device_id);
// Replaces the computer's row, stamped `at_ms` (now when not given).
void convo_known_projects_put(store::sql::Db& db, std::string_view device_id,
                              const ProjectList& projects,
                              std::optional<std::int64_t> at_ms = std::nullopt);
void convo_known_projects_forget(store::sql::Db& db, std::string_view device_id);

}  // namespace tamba::core::projects
