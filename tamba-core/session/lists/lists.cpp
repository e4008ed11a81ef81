/*
 * Keeps one computer's session and project lists current and works out what to report after each
 * change. A full list replaces the stored record and a delta is merged into it; both then go
 * through convo_events_handle, which refreshes the views, the cache and the known-projects store
 * and builds the outcome. Deltas need a full list first, since without a stored record they are
 * dropped. Project answers take a separate path: they are paired with pending operations purely by
 * queue order.
 */
#include "tamba-core/session/lists/lists.hpp"

#include <algorithm>

#include "tamba-core/session/session_ops/lists.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::lists {
namespace {

namespace v1 = proto::v1;

// The sort is stable, so sessions with the same start time keep their relative order and don't
// swap places between updates.
void sort_newest_first(std::vector<SessionInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const SessionInfo& a, const SessionInfo& b) {
    return a.started_at_ms > b.started_at_ms;
  });
}

}  // namespace

SessionList session_list_store(SessionList list) {
  sort_newest_first(list.sessions);
  sort_newest_first(list.ended);
  return list;
}

void session_record_patch(SessionInfo& record, const v1::SessionActivity& activity) {
  record.last_output_ms = activity.last_output_ms;
  record.preview = activity.preview;
  record.progress = activity.progress;
}

void sessions_apply_update(SessionList& stored, const SessionsChanged& change) {
  session_ops::sessions_merge_by_id(stored.sessions, change.gone, change.sessions);
  // Activity is applied after the merge, so it also reaches sessions added by this same change and
  // wins over the merged record's values. An id not in the list is skipped.
  for (const auto& a : change.activity) {
    auto it = std::find_if(stored.sessions.begin(), stored.sessions.end(),
                           [&](const SessionInfo& s) { return s.id == a.id; });
    if (it != stored.sessions.end()) session_record_patch(*it, a);
  }
  session_ops::sessions_merge_by_id(stored.ended, change.ended_gone, change.ended);
  // An absent optional means unchanged, while a present but empty list clears the stored one.
  if (change.interrupted) stored.interrupted = change.interrupted->sessions;
  if (change.projects) stored.projects = change.projects->projects;
  if (change.battery) stored.battery = change.battery->battery;
  if (change.paused) stored.paused = *change.paused;
  // The merge appends new records at the end, so order has to be restored: starts 30, 10 plus a
  // new 20 become 30, 20, 10.
  sort_newest_first(stored.sessions);
  sort_newest_first(stored.ended);
}

ListsOutcome convo_events_handle(ComputerLists& lists, std::string_view device_id,
                                 SessionList record, const ListsEnv& env) {
  for (session_view::SessionView* v : env.views) {
    auto it = std::find_if(record.sessions.begin(), record.sessions.end(),
                           [&](const SessionInfo& s) { return s.id == v->session_id; });
    if (it != record.sessions.end()) v->features = it->features;
  }
  if (env.cache) {
    for (const auto& s : record.sessions) {
      if (s.conversation.empty()) continue;
      auto cached = convo::convo_read_conv(*env.cache, device_id, s.id);
      if (cached && cached->conversation == s.conversation) {
        convo::convo_reset(*env.cache, device_id, s.id, s.conversation, &s);
      }
    }
    for (const auto& s : record.ended) {
      if (convo::convo_read_conv(*env.cache, device_id, s.id))
        convo::convo_mark_ended(*env.cache, device_id, s);
    }
  }
  lists.last_sessions = record.sessions;
  lists.last_ended = record.ended;

  ListsOutcome out;
  // The device id is stamped before the comparison because last_projects holds stamped entries;
  // unstamped ones could differ on every call.
  for (auto& p : record.projects) p.device_id = std::string(device_id);
  // With no last_projects yet, even an empty list counts as a change and is stored and reported.
  if (!lists.last_projects || *lists.last_projects != record.projects) {
    if (env.store) projects::convo_known_projects_put(*env.store, device_id, record.projects);
    lists.last_projects = record.projects;
    out.projects = record.projects;
  }
  out.sessions = std::move(record);
  return out;
}

ListsOutcome lists_session_list_in(ComputerLists& lists, std::string_view device_id,
                                   SessionList list, const ListsEnv& env) {
  lists.stored = session_list_store(std::move(list));
  // A copy is handed on, so the stored record stays intact as the base for the next delta.
  return convo_events_handle(lists, device_id, *lists.stored, env);
}

std::optional<ListsOutcome> lists_sessions_changed_in(ComputerLists& lists,
                                                      std::string_view device_id,
                                                      const SessionsChanged& change,
                                                      const ListsEnv& env) {
  if (!lists.stored) return std::nullopt;
  sessions_apply_update(*lists.stored, change);
  return convo_events_handle(lists, device_id, *lists.stored, env);
}

std::optional<std::pair<PendingProjectOp, v1::ProjectResult>> lists_project_result_in(
    ComputerLists& lists, std::string_view device_id, v1::ProjectResult result) {
  if (lists.pending_projects.empty()) return std::nullopt;
  // The request id is not checked here: the front entry gets the answer, so operations must be
  // queued in the order their answers arrive.
  PendingProjectOp op = std::move(lists.pending_projects.front());
  lists.pending_projects.pop_front();
  if (result.project) result.project->device_id = std::string(device_id);
  return std::pair{std::move(op), std::move(result)};
}

std::vector<PendingProjectOp> lists_project_changes_cut(ComputerLists& lists) {
  std::vector<PendingProjectOp> out(std::make_move_iterator(lists.pending_projects.begin()),
                                    std::make_move_iterator(lists.pending_projects.end()));
  // The moved-from entries still sit in the deque; left there, a later answer would be paired with
  // a hollow operation.
  lists.pending_projects.clear();
  return out;
}

v1::ProjectResult lists_cut_off_error() {
  v1::ProjectResult r;
  r.error_code = "disconnected";
  r.error = std::string(i18n::i18n_pick(
      "连接断开了，不知道改成没有", "The connection dropped; the change may not have been made"));
  return r;
}

}  // namespace tamba::core::lists
