#include "tamba-ffi/api/remote_convert.hpp"

#include "tamba-ffi/records/derive.hpp"
#include "tamba-proto/payload/payload.hpp"

namespace tamba::ffi {

std::int32_t git_group_index(std::int64_t wire) noexcept {
  return wire >= 0 && wire <= 4 ? static_cast<std::int32_t>(wire) : 0;
}

std::int32_t git_change_kind_index(std::int64_t wire) noexcept {
  return wire >= 2 && wire <= 8 ? static_cast<std::int32_t>(wire - 1) : 0;
}

std::int32_t git_ref_kind_index(std::int64_t wire) noexcept {
  return wire >= 1 && wire <= 4 ? static_cast<std::int32_t>(wire - 1) : 1;
}

GitChange git_change_to_api(const v1::GitChange& m) {
  return GitChange{
      m.path,    m.old_path, git_group_index(m.group), git_change_kind_index(m.kind), m.added,
      m.removed, m.binary};
}

GitCommit git_commit_to_api(const v1::GitCommit& m) {
  GitCommit c;
  c.hash = m.hash;
  c.parents = m.parents;
  c.subject = m.subject;
  c.author = m.author;
  c.time_ms = m.time_ms;
  c.refs = each<GitRef>(m.refs, [](const v1::GitRef& r) {
    return GitRef{r.name, git_ref_kind_index(r.kind), r.current};
  });
  return c;
}

GitStatusResult git_status_to_api(const v1::GitStatusResult& m) {
  GitStatusResult r;
  r.top = m.top;
  r.branch = m.branch;
  r.head = m.head;
  r.upstream = m.upstream;
  r.ahead = m.ahead;
  r.behind = m.behind;
  r.merging = m.merging;
  r.rebasing = m.rebasing;
  r.changes = each<GitChange>(m.changes, git_change_to_api);
  r.truncated = m.truncated;
  r.worktrees = each<GitWorktreeInfo>(m.worktrees, [](const v1::GitWorktreeInfo& w) {
    return GitWorktreeInfo{w.path, w.branch, w.head, w.current};
  });
  return r;
}

GitDiffResult git_diff_to_api(const v1::GitDiffResult& m) {
  return GitDiffResult{m.patch, m.binary, m.too_large, m.added, m.removed};
}

GitLogResult git_log_to_api(const v1::GitLogResult& m) {
  return GitLogResult{each<GitCommit>(m.commits, git_commit_to_api), m.more};
}

GitBranchesResult git_branches_to_api(const v1::GitBranchesResult& m) {
  auto branches = each<GitBranch>(m.branches, [](const v1::GitBranch& b) {
    return GitBranch{b.name, b.full, b.remote, b.current, b.head, b.time_ms, b.upstream};
  });
  return GitBranchesResult{std::move(branches), m.truncated};
}

GitCommitFilesResult git_commit_files_to_api(const v1::GitCommitFilesResult& m) {
  GitCommitFilesResult r;
  r.files = each<GitChange>(m.files, git_change_to_api);
  r.truncated = m.truncated;
  r.message = m.message;
  if (m.commit) r.commit = git_commit_to_api(*m.commit);
  return r;
}

std::string_view fs_kind_name(std::uint32_t kind) noexcept {
  switch (kind) {
    case 1:
      return "file";
    case 2:
      return "dir";
    case 3:
      return "symlink";
    default:
      return "other";
  }
}

UiFsEntry fs_entry_to_api(const v1::FsEntry& m) {
  UiFsEntry e;
  e.name = m.name;
  e.path = m.path;
  e.kind = std::string(fs_kind_name(m.kind));
  e.size = saturate_i64(m.size);
  e.mtime_ms = static_cast<std::int64_t>(m.mtime_ms);
  e.link_target = m.link_target;
  if (m.kind == 3) e.target_kind = std::string(fs_kind_name(m.target_kind));
  e.hidden = m.hidden;
  return e;
}

UiFsListing fs_listing_to_api(const v1::FsListing& m) {
  UiFsListing l;
  l.path = m.path;
  l.parent = m.parent;
  l.entries = each<UiFsEntry>(m.entries, fs_entry_to_api);
  l.total = m.total;
  l.offset = m.offset;
  l.home = m.home;
  l.order = m.order >= 0 && m.order <= 3 ? m.order : 0;
  return l;
}

tamba::Result<UiFsTree, ApiError> fs_tree_to_api(const v1::FsTreeListing& m) {
  auto paths = proto::fs_tree_listing_unpack(m);
  if (!paths) return ApiError{"bad_request", paths.error().to_string()};
  UiFsTree t;
  t.path = m.path;
  t.paths = std::move(*paths);
  t.files = m.files;
  t.folders = m.folders;
  t.truncated = m.truncated;
  t.git = m.git;
  t.listed_ms = static_cast<std::int64_t>(m.listed_ms);
  return t;
}

TokenUsageResult token_usage_to_api(const v1::TokenUsageResult& m) {
  TokenUsageResult r;
  r.entries = each<DailyHarnessTokens>(m.entries, [](const v1::DailyHarnessTokens& d) {
    return DailyHarnessTokens{d.day,
                              d.harness,
                              saturate_i64(d.input_tokens),
                              saturate_i64(d.output_tokens),
                              saturate_i64(d.cache_read_tokens),
                              saturate_i64(d.cache_creation_tokens),
                              d.turns,
                              d.sessions};
  });
  r.from_day = m.from_day;
  r.to_day = m.to_day;
  r.truncated = m.truncated;
  return r;
}

std::vector<PastConversation> conversations_to_api(const v1::ConversationList& m) {
  return each<PastConversation>(m.conversations, [](const v1::PastConversation& c) {
    return PastConversation{c.harness,        c.id,  c.title,     c.modified_ms, c.session_id,
                            c.open_elsewhere, c.cwd, c.project_id};
  });
}

SearchResults search_results_to_api(const v1::SearchResults& m) {
  auto hits = each<SearchHit>(m.hits, [](const v1::SearchHit& h) {
    return SearchHit{h.harness, h.conversation_id, h.title,      h.project_id,
                     h.cwd,     h.modified_ms,     h.session_id, h.open_elsewhere,
                     h.snippet, h.match_start,     h.match_len,  h.seq,
                     h.is_user, h.hit_count};
  });
  return SearchResults{std::move(hits), m.truncated};
}

std::vector<ListeningPort> ports_to_api(const v1::PortList& m) {
  return each<ListeningPort>(m.ports, [](const v1::ListeningPort& p) {
    return ListeningPort{static_cast<std::uint16_t>(p.port),
                         p.process,
                         p.pid,
                         p.addresses,
                         p.web,
                         p.tls,
                         p.session_id,
                         p.project_id,
                         p.title};
  });
}

UpdateStarted update_started_to_api(const v1::UpdateStarted& m) {
  return UpdateStarted{m.current, m.version};
}

VoiceStatus voice_status_to_api(const v1::VoiceStatus& m) {
  VoiceStatus s;
  s.models = each<VoiceModel>(m.models, [](const v1::VoiceModel& v) {
    VoiceModel r{v.id,        v.name,      v.summary,     v.size, v.memory_mb,
                 v.supported, v.installed, v.recommended, {}};
    if (v.download) {
      const auto& d = *v.download;
      r.download = VoiceDownload{d.phase, d.received, d.total, d.error_code, d.error};
    }
    return r;
  });
  s.chosen = m.chosen;
  s.keep_loaded = m.keep_loaded;
  s.loaded = m.loaded;
  s.memory_mb = m.memory_mb;
  return s;
}

UiForward forward_to_api(const core::forward::ForwardInfo& f) {
  return UiForward{f.device_id,     f.remote_port, f.local_port, f.connections,
                   f.error_message, f.error_code,  f.key};
}

UiTransfer transfer_to_api(const core::transfer::TransferInfo& t) {
  return UiTransfer{
      saturate_i64(t.id),    t.direction == core::transfer::TransferDirection::upload,
      t.device_id,           t.remote_path,
      t.local_path,          saturate_i64(t.done),
      saturate_i64(t.total), std::string(transfer_state_text(static_cast<std::int32_t>(t.state))),
      t.error_message,       t.error_code};
}

}  // namespace tamba::ffi
