// A computer's session and project lists as this device keeps them: the
// record made from its full SessionList, the deltas of SessionsChanged,
// what each change brings up to date (session views, the conversation
// cache, the known-projects store) and what is reported. Runs on the
// client actor's task.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-core/session/convo/cache.hpp"
#include "tamba-core/session/projects/known_projects.hpp"
#include "tamba-core/session/session_view/view.hpp"

namespace tamba::core::lists {

using proto::v1::SessionInfo;
using proto::v1::SessionList;
using proto::v1::SessionsChanged;

// A project operation sent and not yet answered (the actor's entry).
struct PendingProjectOp {
  std::uint64_t request_id = 0;
  std::string op;  // add, remove, rename, reorder, refresh
};

struct ComputerLists {
  std::optional<SessionList> stored;
  std::vector<SessionInfo> last_sessions;
  std::vector<SessionInfo> last_ended;
  std::optional<projects::ProjectList> last_projects;
  std::deque<PendingProjectOp> pending_projects;
};

// What a list change asks the actor to report and run.
struct ListsOutcome {
  SessionList sessions;                           // the sessions event: sessions and device facts
  std::optional<projects::ProjectList> projects;  // the projects event, when the list changed
  bool conversations_due = true;  // bring conversation views in line, rebuild kept list
};

// What the list needs besides itself.
struct ListsEnv {
  std::span<session_view::SessionView* const> views;  // the computer's open session views
  convo::ConvoCache* cache = nullptr;                 // absent without a cache key
  store::sql::Db* store = nullptr;                    // the main store, for known projects
};

// Both session lists by start time, newest first.
SessionList session_list_store(SessionList list);
void session_record_patch(SessionInfo& record, const proto::v1::SessionActivity& activity);
void sessions_apply_update(SessionList& stored, const SessionsChanged& change);

ListsOutcome convo_events_handle(ComputerLists& lists, std::string_view device_id,
                                 SessionList record, const ListsEnv& env);

ListsOutcome lists_session_list_in(ComputerLists& lists, std::string_view device_id,
                                   SessionList list, const ListsEnv& env);
// Nothing without a stored record: a delta needs its base.
std::optional<ListsOutcome> lists_sessions_changed_in(ComputerLists& lists,
                                                      std::string_view device_id,
                                                      const SessionsChanged& change,
                                                      const ListsEnv& env);

// The oldest pending operation with its answer; nothing without one.
std::optional<std::pair<PendingProjectOp, proto::v1::ProjectResult>> lists_project_result_in(
    ComputerLists& lists, std::string_view device_id, proto::v1::ProjectResult result);

// A dropped link: every pending project change, to be reported as cut off
// with `lists_cut_off_error`.
std::vector<PendingProjectOp> lists_project_changes_cut(ComputerLists& lists);
proto::v1::ProjectResult lists_cut_off_error();

}  // namespace tamba::core::lists
