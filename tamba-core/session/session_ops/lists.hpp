// Applying a change of a computer's session list to the client's copy.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::session_ops {

// Drops the entries whose id is removed, keeping the others' order, then
// replaces each updated record in place by id or appends it.
void sessions_merge_by_id(std::vector<proto::v1::SessionInfo>& sessions,
                          std::span<const std::string> removed,
                          std::span<const proto::v1::SessionInfo> updated);

}  // namespace tamba::core::session_ops
