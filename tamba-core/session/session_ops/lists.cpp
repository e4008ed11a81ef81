/*
 * Merges a change into a session list by id, removals first, without sorting the result.
 */
#include "tamba-core/session/session_ops/lists.hpp"

#include <algorithm>
#include <unordered_set>

namespace tamba::core::session_ops {

void sessions_merge_by_id(std::vector<proto::v1::SessionInfo>& sessions,
                          std::span<const std::string> removed,
                          std::span<const proto::v1::SessionInfo> updated) {
  if (!removed.empty()) {
    const std::unordered_set<std::string> gone(removed.begin(), removed.end());
    std::erase_if(sessions, [&](const proto::v1::SessionInfo& s) { return gone.contains(s.id); });
  }
  // An id both removed and updated is dropped above and then appended here, so it survives at the
  // end of the list. If an id is updated twice, the later record wins.
  for (const auto& u : updated) {
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const proto::v1::SessionInfo& s) { return s.id == u.id; });
    if (it != sessions.end()) {
      *it = u;
    } else {
      sessions.push_back(u);
    }
  }
}

}  // namespace tamba::core::session_ops
