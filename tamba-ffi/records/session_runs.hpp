// What more than one conversion copies from the same peer message as it
// stands: the session records of the client engine and of the
// administration stream, and their two spawn-option records. Each
// conversion adds the members that it derives in its own way.
#pragma once

#include "tamba-ffi/records/api_records.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::ffi {

template <class Session>
void copy_session_runs(const proto::v1::SessionInfo& s, Session& out) {
  out.id = s.id;
  out.name = s.name;
  out.note = s.note;
  out.title = s.title;
  out.cwd = s.cwd;
  out.command = s.command;
  out.program = s.program;
  out.cols = s.cols;
  out.rows = s.rows;
  out.started_at_ms = saturate_i64(s.started_at_ms);
  out.last_output_ms = saturate_i64(s.last_output_ms);
  out.preview = s.preview;
  out.clients = s.clients;
  if (s.controller) {
    out.controller_name = s.controller->name;
    out.controller_kind = s.controller->kind;
  }
  out.headless = s.headless;
  out.spawned_by = s.spawned_by;
  out.outdated = s.outdated;
  out.ended_at_ms = saturate_i64(s.ended_at_ms);
  out.app_state = s.app_state;
  out.project_id = s.project_id;
  out.project_pinned = s.project_pinned;
}

template <class Options>
void copy_spawn_option_runs(const proto::v1::SpawnOptions& o, Options& out) {
  out.allowed = o.allowed;
  out.launch_editable = o.launch_editable;
  out.default_cwd = o.default_cwd;
  out.recent_dirs = o.recent_dirs;
  out.terminal_apps.clear();
  out.terminal_apps.reserve(o.terminal_apps.size());
  for (const auto& app : o.terminal_apps)
    out.terminal_apps.push_back(UiTerminalApp{app.id, app.name});
  out.has_display = o.has_display;
}

}  // namespace tamba::ffi
