// One row per record: its fields in the order of the published tables, each
// with its codec type. Positional columns are named c1, c2, ... after their
// number in the table.
#pragma once

#include "records/fill.hpp"
#include "tamba-ffi/records/admin_events.hpp"
#include "tamba-ffi/records/api_records.hpp"
#include "tamba-ffi/records/core_events.hpp"

namespace tamba::records_test {

using namespace tamba::ffi;
namespace ce = tamba::ffi::core_event;
namespace ae = tamba::ffi::admin_event;
namespace ps = tamba::ffi::panel_section;

// One record a line, as in the published tables.
// clang-format off

// Operation results.

inline void fill(Fill& f, UiCoreInfo& r) { f.str(r.device_id); f.str(r.fingerprint); f.bytes(r.identity); }
// The key is a counted byte string, not a column of fixed width. As field 3 it is written as 04 00
// 00 00 and then 03 00 FF 80.
inline void fill(Fill& f, UiPushSender& r) { f.str(r.device_id); f.str(r.name); f.bytes(r.ed25519); }
// The three options each take a number, so at_ms is field 11 and quiet is field 12. Twelve is
// binary 1100, so quiet is false in the passes for bits 0 and 1 and true in those for bits 2 and
// 3.
inline void fill(Fill& f, UiPush& r) {
  f.str(r.kind); f.str(r.computer_id); f.str(r.computer_name); f.str(r.session_id); f.str(r.title);
  f.str(r.body); f.str(r.prompt_id); f.strs(r.options); f.i64(r.at_ms); f.flag(r.quiet);
}
inline void fill(Fill& f, UiPairCode& r) { f.str(r.device_id); f.str(r.name); f.str(r.fingerprint); }
// shown is a tag, which the member must hold as a plain std::int32_t. As field 3 it is written as
// 03 00 00 00.
inline void fill(Fill& f, UiHarnessMode& r) { f.str(r.id); f.str(r.name); f.tag(r.shown); }
inline void fill(Fill& f, UiLaunchPermission& r) { f.str(r.id); f.strs(r.args); f.flag(r.risky); }
// Uses 38 field numbers, because both lists carry two items. Any row that nests a harness moves on
// by 38 for each one, which matters when working out a later field's sentinel from a failure.
inline void fill(Fill& f, UiHarness& r) {
  f.tag(r.harness); f.str(r.id); f.str(r.label); f.str(r.short_label); f.str(r.command);
  // A lambda is needed because the overloaded name fill can't be passed as a template argument by
  // itself. The lambda's parameter type picks the overload, and that overload must already be
  // declared at this point, so item rows stand above the rows that contain them.
  f.list(r.modes, [](Fill& g, UiHarnessMode& m) { fill(g, m); });
  // These two flags are fields 12 and 13, which differ in bit 0 alone. The first pass is the one
  // that would show them swapped.
  f.flag(r.recall_queued); f.flag(r.send_queued); f.str(r.model_command); f.str(r.effort_command);
  f.str(r.model_effort_command); f.flag(r.switch_between_turns); f.str(r.mention); f.str(r.agent_name);
  f.list(r.permissions, [](Fill& g, UiLaunchPermission& p) { fill(g, p); });
  f.strs(r.model_args); f.strs(r.effort_args); f.strs(r.efforts);
}
inline void fill(Fill& f, UiModelOption& r) { f.str(r.id); f.str(r.name); f.strs(r.efforts); f.str(r.description); }
// harness is a string here, whereas UiHarness and several result records carry it as a tag. The
// static_assert in the filler rejects the wrong one of the two.
inline void fill(Fill& f, UiHarnessModels& r) {
  f.str(r.harness); f.list(r.models, [](Fill& g, UiModelOption& m) { fill(g, m); });
}
inline void fill(Fill& f, UiLaunchEnv& r) { f.str(r.name); f.str(r.value); f.flag(r.hidden); }
inline void fill(Fill& f, UiLaunchCommand& r) {
  f.str(r.id); f.str(r.name); f.str(r.harness); f.str(r.program); f.strs(r.args);
  // Each environment item takes three numbers, so the two items use 8 to 13 and permission follows
  // as field 14.
  f.list(r.env, [](Fill& g, UiLaunchEnv& e) { fill(g, e); });
  f.str(r.permission); f.str(r.model); f.str(r.effort); f.tag(r.opens_in);
  // Fields 18, 19 and 20. The first two are told apart in the pass for bit 0; 18 and 20 share that
  // bit and are told apart in the passes for bits 1 and 2.
  f.flag(r.preset); f.flag(r.changed); f.flag(r.installed);
}
inline void fill(Fill& f, UiAgentCli& r) { f.str(r.harness); f.str(r.version); f.str(r.latest); }
inline void fill(Fill& f, UiHookStatus& r) {
  // installed is field 5 and has_entries field 6. Both are true in the pass for bit 2 and differ
  // in the passes for bits 0 and 1.
  f.str(r.harness); f.str(r.name); f.flag(r.present); f.str(r.path); f.flag(r.installed); f.flag(r.has_entries);
  f.str(r.detail);
}
inline void fill(Fill& f, UiShellStatus& r) {
  f.str(r.shell); f.str(r.rc_path); f.flag(r.available); f.flag(r.installed); f.str(r.snippet);
}
inline void fill(Fill& f, UiTerminalApp& r) { f.str(r.id); f.str(r.name); }
inline void fill(Fill& f, UiCliStatus& r) { f.str(r.path); f.flag(r.installed); f.flag(r.current); }
// As field 1 the code is -1000 * 1 - 3 = -1003, written as 15 FC FF FF, so a negative exit code is
// covered.
inline void fill(Fill& f, UiProcessOutput& r) { f.i32(r.code); f.str(r.stdout_text); f.str(r.stderr_text); }
// Sentinels ignore meaning: size is field 4 and becomes -34359738373. The row checks place, width
// and sign, not whether a value is sensible. hidden is field 8 and is true in the pass for bit 3
// alone.
inline void fill(Fill& f, UiFsEntry& r) {
  f.str(r.name); f.str(r.path); f.str(r.kind); f.i64(r.size); f.i64(r.mtime_ms); f.str(r.link_target);
  f.str(r.target_kind); f.flag(r.hidden);
}
inline void fill(Fill& f, UiFsListing& r) {
  f.str(r.path); f.str(r.parent); f.list(r.entries, [](Fill& g, UiFsEntry& e) { fill(g, e); });
  // After the two entries of eight fields each, total is field 19, or 0x80001311, and offset is
  // field 20, or 0x80001411. The field number can be read from the second lowest byte.
  f.u32(r.total); f.u32(r.offset); f.str(r.home); f.tag(r.order);
}
inline void fill(Fill& f, UiFsRead& r) {
  // rec writes neither a count nor a presence byte, so the entry's fields lie directly in front of
  // data, as if they were listed in this row.
  f.rec(r.entry, [](Fill& g, UiFsEntry& e) { fill(g, e); }); f.bytes(r.data); f.flag(r.eof);
}
inline void fill(Fill& f, UiFsTree& r) {
  // truncated is field 7 and git field 8, binary 0111 and 1000, so the two have opposite values in
  // each of the four passes.
  f.str(r.path); f.strs(r.paths); f.u32(r.files); f.u32(r.folders); f.flag(r.truncated); f.flag(r.git);
  f.i64(r.listed_ms);
}
// done and total are signed here, while VoiceDownload counts its bytes unsigned. Both take eight
// bytes, so the type checks in the filler are what keeps the two kinds apart.
inline void fill(Fill& f, UiTransfer& r) {
  f.i64(r.id); f.flag(r.upload); f.str(r.device_id); f.str(r.remote_path); f.str(r.local_path);
  f.i64(r.done); f.i64(r.total); f.str(r.state); f.str(r.error); f.str(r.error_code);
}
inline void fill(Fill& f, UiForward& r) {
  // The ports are two bytes each: field 2 gives 0x8023 and field 3 gives 0x8033, both sent low
  // byte first.
  f.str(r.device_id); f.u16(r.remote_port); f.u16(r.local_port); f.u32(r.count); f.str(r.text1);
  f.str(r.text2); f.str(r.text3);
}
// This row serves two parents, GitStatusResult and GitCommitFilesResult. A change to the order
// here changes the expected bytes of both.
inline void fill(Fill& f, GitChange& r) {
  f.str(r.path); f.str(r.old_path); f.tag(r.group); f.tag(r.kind); f.u32(r.added); f.u32(r.removed);
  f.flag(r.binary);
}
inline void fill(Fill& f, GitWorktreeInfo& r) { f.str(r.path); f.str(r.branch); f.str(r.head); f.flag(r.current); }
inline void fill(Fill& f, GitStatusResult& r) {
  f.str(r.top); f.str(r.branch); f.str(r.head); f.str(r.upstream); f.u32(r.ahead); f.u32(r.behind);
  // Each list brings its own count of 2, and truncated sits between the two lists. A change takes
  // 7 numbers and a worktree 4, so truncated is field 23 and the row ends at 31.
  f.flag(r.merging); f.flag(r.rebasing); f.list(r.changes, [](Fill& g, GitChange& c) { fill(g, c); });
  f.flag(r.truncated); f.list(r.worktrees, [](Fill& g, GitWorktreeInfo& w) { fill(g, w); });
}
inline void fill(Fill& f, GitDiffResult& r) {
  f.str(r.patch); f.flag(r.binary); f.flag(r.too_large); f.u32(r.added); f.u32(r.removed);
}
inline void fill(Fill& f, GitRef& r) { f.str(r.name); f.tag(r.kind); f.flag(r.current); }
inline void fill(Fill& f, GitCommit& r) {
  f.str(r.hash); f.strs(r.parents); f.str(r.subject); f.str(r.author); f.i64(r.time_ms);
  f.list(r.refs, [](Fill& g, GitRef& x) { fill(g, x); });
}
// Lists nest here: two commits with two refs each. A byte lost at the end of the first commit
// would shift all of the second, which is why one item would not be enough.
inline void fill(Fill& f, GitLogResult& r) {
  f.list(r.commits, [](Fill& g, GitCommit& c) { fill(g, c); }); f.flag(r.more);
}
inline void fill(Fill& f, GitBranch& r) {
  f.str(r.name); f.str(r.full); f.flag(r.remote); f.flag(r.current); f.str(r.head); f.i64(r.time_ms);
  f.str(r.upstream);
}
inline void fill(Fill& f, GitBranchesResult& r) {
  f.list(r.branches, [](Fill& g, GitBranch& b) { fill(g, b); }); f.flag(r.truncated);
}
inline void fill(Fill& f, GitCommitFilesResult& r) {
  f.list(r.files, [](Fill& g, GitChange& c) { fill(g, c); }); f.flag(r.truncated); f.str(r.message);
  // An optional record starts with a presence byte, 01, written through the encoder and so without
  // a field number. The filler sets it present each time. The commit's own fields are 17 to 29.
  f.opt(r.commit, [](Fill& g, GitCommit& c) { fill(g, c); });
}
inline void fill(Fill& f, PastConversation& r) {
  f.tag(r.harness); f.str(r.id); f.str(r.title); f.i64(r.modified_ms); f.str(r.session_id);
  f.flag(r.open_elsewhere); f.str(r.cwd); f.str(r.project_id);
}
// Close to PastConversation but in a different order: here project_id and cwd come before
// modified_ms, there they come last. Don't copy one row from the other.
inline void fill(Fill& f, SearchHit& r) {
  f.tag(r.harness); f.str(r.conversation_id); f.str(r.title); f.str(r.project_id); f.str(r.cwd);
  f.i64(r.modified_ms); f.str(r.session_id); f.flag(r.open_elsewhere); f.str(r.snippet);
  // match_start is field 10, or 0x80000A11, far beyond the five bytes of the snippet sentinel. The
  // fields needn't agree with each other, since the record is just encoded.
  f.u32(r.match_start); f.u32(r.match_len); f.i64(r.seq); f.flag(r.is_user); f.u32(r.hit_count);
}
inline void fill(Fill& f, SearchResults& r) {
  f.list(r.hits, [](Fill& g, SearchHit& h) { fill(g, h); }); f.flag(r.truncated);
}
inline void fill(Fill& f, DailyHarnessTokens& r) {
  // Four signed 64-bit counters in a row share type and width, so the compiler can't notice a
  // swap. Their sentinels do: field 3 is -25769803781 and field 4 is -34359738373.
  f.str(r.day); f.tag(r.harness); f.i64(r.input_tokens); f.i64(r.output_tokens); f.i64(r.cache_read_tokens);
  f.i64(r.cache_creation_tokens); f.u32(r.turns); f.u32(r.sessions);
}
inline void fill(Fill& f, TokenUsageResult& r) {
  f.list(r.entries, [](Fill& g, DailyHarnessTokens& d) { fill(g, d); }); f.str(r.from_day);
  f.str(r.to_day); f.flag(r.truncated);
}
inline void fill(Fill& f, ListeningPort& r) {
  f.u16(r.port); f.str(r.process); f.u32(r.pid); f.strs(r.addresses); f.flag(r.web); f.flag(r.tls);
  f.str(r.session_id); f.str(r.project_id); f.str(r.title);
}
inline void fill(Fill& f, UpdateStarted& r) { f.str(r.current); f.str(r.version); }
// error_code comes before error here, while the feedback records, UiTransfer and others put error
// first. Both are strings, so just the byte comparison shows a mix-up.
inline void fill(Fill& f, VoiceDownload& r) {
  f.str(r.phase); f.u64(r.received); f.u64(r.total); f.str(r.error_code); f.str(r.error);
}
inline void fill(Fill& f, VoiceModel& r) {
  // memory_mb takes four bytes here but eight in VoiceStatus below, in spite of the same name. The
  // sizes in bytes are 64-bit: field 4 gives 0x8000000400000022.
  f.str(r.id); f.str(r.name); f.str(r.summary); f.u64(r.size); f.u32(r.memory_mb); f.flag(r.supported);
  f.flag(r.installed); f.flag(r.recommended); f.rec(r.download, [](Fill& g, VoiceDownload& d) { fill(g, d); });
}
inline void fill(Fill& f, VoiceStatus& r) {
  f.list(r.models, [](Fill& g, VoiceModel& m) { fill(g, m); }); f.str(r.chosen); f.flag(r.keep_loaded);
  f.str(r.loaded); f.u64(r.memory_mb);
}
inline void fill(Fill& f, UiVoiceHost& r) { f.str(r.device_id); f.str(r.name); f.str(r.model); f.flag(r.voice_off); }
inline void fill(Fill& f, UiFeedbackThread& r) {
  f.str(r.id); f.str(r.status); f.i64(r.created_at); f.i64(r.updated_at); f.i64(r.last_message_at);
  f.i64(r.unread_user);
}
inline void fill(Fill& f, UiFeedbackAttachment& r) {
  f.str(r.id); f.str(r.filename); f.str(r.mime); f.str(r.kind); f.i64(r.size); f.i64(r.created_at);
}
// The message id is a signed 64-bit number, whereas the thread and attachment ids are strings.
inline void fill(Fill& f, UiFeedbackMessage& r) {
  f.i64(r.id); f.str(r.thread_id); f.str(r.sender_role); f.str(r.sender_name); f.str(r.device_id);
  f.str(r.body); f.i64(r.created_at); f.i64(r.recalled_at);
  f.list(r.attachments, [](Fill& g, UiFeedbackAttachment& a) { fill(g, a); });
}
inline void fill(Fill& f, UiFeedbackPage& r) {
  f.opt(r.thread, [](Fill& g, UiFeedbackThread& t) { fill(g, t); });
  f.list(r.messages, [](Fill& g, UiFeedbackMessage& m) { fill(g, m); }); f.i64(r.unread_user);
  f.str(r.error); f.str(r.error_code);
}
// Two optionals in a row: the message's presence byte comes right after the last field of the
// thread. The thread uses numbers 1 to 6 and the message, with its two attachments, 7 to 26.
inline void fill(Fill& f, UiFeedbackPosted& r) {
  f.opt(r.thread, [](Fill& g, UiFeedbackThread& t) { fill(g, t); });
  f.opt(r.message, [](Fill& g, UiFeedbackMessage& m) { fill(g, m); }); f.str(r.error); f.str(r.error_code);
}
inline void fill(Fill& f, UiFeedbackUpload& r) {
  f.opt(r.attachment, [](Fill& g, UiFeedbackAttachment& a) { fill(g, a); }); f.str(r.error);
  f.str(r.error_code);
}
inline void fill(Fill& f, UiFeedbackDownload& r) { f.u64(r.bytes); f.str(r.error); f.str(r.error_code); }
inline void fill(Fill& f, UiFeedbackDone& r) { f.str(r.error); f.str(r.error_code); }

// Records of the core event stream.

inline void fill(Fill& f, UiPair& r) { f.str(r.label); f.str(r.value); }
inline void fill(Fill& f, UiSessionGit& r) { f.str(r.worktree); f.str(r.branch); f.str(r.head); f.flag(r.main); }
inline void fill(Fill& f, UiOption& r) {
  f.u32(r.index); f.str(r.label); f.flag(r.selected); f.str(r.description); f.flag(r.checked);
}
inline void fill(Fill& f, UiAsk& r) {
  // number, count, other and chat are unsigned 32-bit values with the multi flag in their midst,
  // so a flag moved by one place shifts the bytes that follow it.
  f.str(r.header); f.u32(r.number); f.u32(r.count); f.flag(r.multi); f.u32(r.other); f.u32(r.chat);
  f.flag(r.review); f.list(r.answers, [](Fill& g, UiPair& p) { fill(g, p); });
}
inline void fill(Fill& f, UiApprovalPrompt& r) {
  f.str(r.id); f.str(r.title); f.str(r.question); f.str(r.body);
  f.list(r.options, [](Fill& g, UiOption& o) { fill(g, o); }); f.str(r.tool); f.str(r.action);
  f.str(r.target); f.str(r.detail); f.opt(r.ask, [](Fill& g, UiAsk& a) { fill(g, a); });
}
// used_percent is a double, compared through its bit pattern. Field 2 gives 2.375, which binary
// holds exactly, so rounding can't disturb the match. UiLimit carries its percent as an unsigned
// integer instead.
inline void fill(Fill& f, UiUsageLimit& r) { f.i32(r.window_minutes); f.f64(r.used_percent); f.i64(r.resets_at); }
inline void fill(Fill& f, UiAgentUsage& r) {
  f.str(r.model); f.i64(r.context_tokens); f.i64(r.context_window);
  f.list(r.limits, [](Fill& g, UiUsageLimit& l) { fill(g, l); }); f.str(r.effort);
}
inline void fill(Fill& f, UiRow& r) {
  // number and count are unsigned while shape is signed: field 4 gives 0x80000411 and field 5
  // gives -5003.
  f.str(r.title); f.str(r.detail); f.flag(r.current); f.u32(r.number); f.i32(r.shape); f.u32(r.count);
}
inline void fill(Fill& f, UiOpenList& r) {
  f.i32(r.kind); f.str(r.title); f.list(r.rows, [](Fill& g, UiRow& x) { fill(g, x); }); f.i32(r.cursor);
  f.strs(r.about); f.strs(r.quote); f.str(r.section); f.u32(r.page_from); f.u32(r.page_to);
  f.u32(r.page_of); f.flag(r.searching);
}
inline void fill(Fill& f, UiAgentStatus& r) {
  // harness goes through i32 here, not tag as in UiHarness. The width is the same, but the
  // sentinel is -1003 instead of 1.
  f.i32(r.harness); f.str(r.state); f.i64(r.since_ms); f.str(r.mode); f.flag(r.log_available);
  f.str(r.title); f.opt(r.prompt, [](Fill& g, UiApprovalPrompt& p) { fill(g, p); }); f.str(r.draft);
  f.opt(r.usage, [](Fill& g, UiAgentUsage& u) { fill(g, u); }); f.u32(r.progress_done);
  f.u32(r.progress_total); f.str(r.progress_current);
  // queued may be absent as a whole, which differs from an empty list. It is written as a presence
  // byte, then the count 3, then the strings; the two background lists after it have no presence
  // byte.
  f.list(r.models, [](Fill& g, UiModelOption& m) { fill(g, m); }); f.optstrs(r.queued);
  f.strs(r.background_calls); f.strs(r.background_commands); f.i64(r.compacting_since_ms);
  f.str(r.compacting_command); f.str(r.modal); f.opt(r.list, [](Fill& g, UiOpenList& l) { fill(g, l); });
}
// The longest chain of nesting starts here: a session holds a status, which holds a prompt, which
// holds an ask with its answers. The row uses 218 numbers, so its test runs eight passes, for bits
// 0 to 7.
inline void fill(Fill& f, UiSession& r) {
  f.str(r.id); f.str(r.name); f.str(r.note); f.str(r.title); f.str(r.cwd); f.str(r.command);
  f.str(r.program); f.u32(r.cols); f.u32(r.rows); f.i64(r.started_at_ms); f.i64(r.last_output_ms);
  f.i64(r.viewed_ms); f.flag(r.own_folder); f.rec(r.harness, [](Fill& g, UiHarness& h) { fill(g, h); });
  f.str(r.preview); f.u32(r.clients); f.str(r.controller_name); f.i32(r.controller_kind);
  f.flag(r.headless); f.opt(r.agent_status, [](Fill& g, UiAgentStatus& s) { fill(g, s); });
  f.str(r.spawned_by); f.flag(r.outdated); f.i64(r.ended_at_ms); f.flag(r.can_app);
  // With can_app on the line above, six flags stand in a row as fields 159 to 164. Field 160
  // differs from 161 in bit 0 alone, from 162 in bit 1 alone and from 164 in bit 2 alone, so one
  // pass could not tell them apart.
  f.flag(r.can_menu_text); f.flag(r.can_panels); f.flag(r.can_lists); f.flag(r.can_send_queued);
  f.flag(r.can_typed_draft); f.str(r.app_link); f.i32(r.app_state); f.flag(r.app_can_open);
  f.str(r.project_id); f.flag(r.project_pinned); f.opt(r.git, [](Fill& g, UiSessionGit& x) { fill(g, x); });
  f.str(r.launch_id); f.i32(r.opens_in); f.i64(r.notice_at_ms); f.str(r.notice_title);
  f.str(r.notice_body); f.i32(r.progress_state); f.i32(r.progress_percent);
  // The second harness has the same shape as the one above but is optional, so it has a presence
  // byte in front. Its numbers start at 181, not 14.
  f.opt(r.detected_harness, [](Fill& g, UiHarness& h) { fill(g, h); });
}
inline void fill(Fill& f, UiLimit& r) { f.str(r.label); f.u32(r.percent); f.str(r.resets); f.i64(r.resets_at_ms); }
inline void fill(Fill& f, UiShare& r) { f.u32(r.percent); f.str(r.text); }
inline void fill(Fill& f, UiLoop& r) { f.str(r.name); f.str(r.runs); f.str(r.tokens); f.str(r.last); }
inline void fill(Fill& f, UiCommandPanel& r);
inline void fill(Fill& f, UiAgentEvent& r) {
  // seq is unsigned and at_ms signed, both eight bytes. Field 1 gives 0x8000000100000022.
  f.u64(r.seq); f.i64(r.at_ms); f.str(r.kind); f.str(r.text1); f.str(r.text2); f.str(r.text3);
  f.str(r.text4); f.str(r.text5); f.str(r.text6); f.str(r.text7); f.flag(r.flag1); f.u32(r.lines);
  f.u32(r.added); f.u32(r.removed); f.i32(r.exit_code); f.list(r.plan, [](Fill& g, UiPair& p) { fill(g, p); });
  // text8 and flag2 stand after the plan, apart from text1 to text7 and flag1. The number in a
  // name doesn't mean that the fields are neighbours.
  f.str(r.text8); f.strs(r.images); f.flag(r.flag2);
}
inline void fill(Fill& f, UiComputer& r) {
  f.str(r.device_id); f.str(r.name); f.i32(r.value); f.str(r.text1); f.str(r.status); f.str(r.text2);
  f.str(r.text3); f.i64(r.time1); f.i64(r.time2); f.str(r.text4); f.u32(r.number); f.strs(r.list1);
  f.str(r.text5); f.str(r.text6); f.str(r.text7); f.strs(r.list2); f.str(r.text8);
}
inline void fill(Fill& f, UiScreenSpan& r) {
  // The colours take four bytes and the styles one byte each. As fields 6 and 7 the styles are
  // 0x86 and 0x87.
  f.u16(r.col); f.u16(r.width); f.str(r.text); f.u32(r.fg); f.u32(r.bg); f.u8(r.style); f.u8(r.style2);
  f.u32(r.color3); f.str(r.link);
}
inline void fill(Fill& f, UiScreenRow& r) {
  f.u16(r.row); f.list(r.spans, [](Fill& g, UiScreenSpan& s) { fill(g, s); }); f.flag(r.wrapped);
}
inline void fill(Fill& f, UiScreen& r) {
  auto rows = [](Fill& g, UiScreenRow& x) { fill(g, x); };
  // The size is rows then columns, but the cursor is column then row. All four are two bytes wide,
  // so just the values show a swap: the cursor column is field 44, 0x82C3, and the cursor row is
  // field 45, 0x82D3.
  f.u16(r.rows); f.u16(r.columns); f.flag(r.full); f.list(r.changed_rows, rows); f.u16(r.cursor_column); f.u16(r.cursor_row); f.flag(r.cursor_hidden);
  f.u8(r.cursor_shape); f.flag(r.cursor_blink); f.flag(r.notified); f.str(r.pointer_shape); f.str(r.title); f.str(r.clipboard); f.u32(r.scrollback_rows);
  f.u32(r.history_in_view); f.flag(r.alternate); f.flag(r.application_cursor_keys); f.flag(r.bracketed_paste); f.u8(r.mouse_reporting); f.u16(r.region_top); f.u16(r.region_bottom);
  // Three lists share the rows lambda and have the same shape, so their field numbers tell them
  // apart. In the last list the numbers pass 127 and one-byte sentinels start over: fields 129 and
  // 130 become 0x81 and 0x82, still different from each other.
  f.u32(r.region_count); f.list(r.history_rows, rows); f.flag(r.history_reset); f.list(r.changed_region_rows, rows);
}
inline void fill(Fill& f, UiVoiceSession& r) {
  f.i64(r.id); f.str(r.state); f.str(r.text); f.flag(r.idle); f.str(r.model); f.str(r.error_code); f.str(r.error);
}
inline void fill(Fill& f, UiWake& r) {
  f.str(r.device_id); f.flag(r.has_interfaces); f.str(r.state); f.strs(r.asked); f.str(r.reason);
  f.flag(r.wifi_only); f.u32(r.network_wake); f.i64(r.deadline_ms);
}
// command is a list of strings here, while UiSession and UiDaemonSession hold it as one string.
inline void fill(Fill& f, UiShell& r) { f.str(r.id); f.str(r.name); f.strs(r.command); }
inline void fill(Fill& f, UiSpawnOptions& r) {
  // Named because two lists use it. harnesses starts at field 14 and harness_profiles at field
  // 166, so swapping these equally shaped lists would change the bytes.
  auto harness = [](Fill& g, UiHarness& h) { fill(g, h); };
  f.flag(r.allowed); f.flag(r.no_project); f.str(r.no_project_dir); f.flag(r.launch_editable);
  f.str(r.default_cwd); f.strs(r.recent_dirs); f.list(r.terminal_apps, [](Fill& g, UiTerminalApp& a) { fill(g, a); });
  f.flag(r.has_display); f.list(r.harnesses, harness); f.list(r.shells, [](Fill& g, UiShell& s) { fill(g, s); });
  f.list(r.launch_commands, [](Fill& g, UiLaunchCommand& c) { fill(g, c); });
  f.list(r.models, [](Fill& g, UiHarnessModels& m) { fill(g, m); }); f.list(r.harness_profiles, harness);
  f.str(r.error); f.str(r.error_code);
}
inline void fill(Fill& f, UiWorktree& r) {
  f.str(r.path); f.str(r.branch); f.str(r.head); f.str(r.upstream); f.u32(r.ahead); f.u32(r.behind);
  f.u32(r.changed); f.u32(r.conflicts); f.flag(r.merging); f.flag(r.rebasing); f.flag(r.main);
}
inline void fill(Fill& f, UiProject& r) {
  f.str(r.id); f.str(r.name); f.str(r.path); f.str(r.device_id); f.i64(r.created_at_ms); f.i32(r.sort_order);
  f.flag(r.missing); f.list(r.worktrees, [](Fill& g, UiWorktree& w) { fill(g, w); });
}
// last_seen_ms comes before the two flags here and after them in UiAccountDeviceInfo, which also
// has no name field. The two rows are not interchangeable.
inline void fill(Fill& f, UiAccountDevice& r) {
  f.str(r.device_id); f.str(r.name); f.i32(r.kind); f.str(r.platform); f.str(r.model); f.i64(r.last_seen_ms);
  f.flag(r.online); f.flag(r.me);
}
inline void fill(Fill& f, UiAccountRequest& r) { f.str(r.id); f.i32(r.kind); f.str(r.name); }
inline void fill(Fill& f, UiAccount& r) {
  f.flag(r.signed_in); f.str(r.email); f.str(r.account_id); f.str(r.code_sent_to); f.str(r.sync_state);
  f.list(r.devices, [](Fill& g, UiAccountDevice& d) { fill(g, d); });
  f.list(r.requests, [](Fill& g, UiAccountRequest& q) { fill(g, q); }); f.flag(r.busy); f.str(r.error);
  f.str(r.error_code); f.flag(r.has_password); f.str(r.check_email); f.flag(r.check_exists);
  // check_exists is field 33 and check_has_password field 34, which differ in bits 0 and 1.
  // has_password, field 31, comes before check_email.
  f.flag(r.check_has_password); f.str(r.done);
}
inline void fill(Fill& f, UiFeedbackPush& r) {
  f.str(r.kind); f.str(r.thread_id); f.str(r.status); f.i64(r.unread_user);
  f.opt(r.message, [](Fill& g, UiFeedbackMessage& m) { fill(g, m); });
}
inline void fill(Fill& f, UiUpdateProgress& r) {
  f.str(r.device_id); f.str(r.phase); f.str(r.version); f.i64(r.received); f.i64(r.total);
  f.i64(r.bytes_per_sec); f.u32(r.restart_in_secs); f.flag(r.reconnecting); f.str(r.error_code); f.str(r.error);
}

// Panel sections: the tag, then the fields of the variant.
inline void fill(Fill& f, ps::Limits& r) { f.list(r.limits, [](Fill& g, UiLimit& l) { fill(g, l); }); }
inline void fill(Fill& f, ps::Figures& r) { f.list(r.figures, [](Fill& g, UiPair& p) { fill(g, p); }); }
inline void fill(Fill& f, ps::Rows& r) { f.str(r.title); f.list(r.rows, [](Fill& g, UiPair& p) { fill(g, p); }); }
// tokens follows the tiles, whereas the titles of the other sections stand in front of their
// lists.
inline void fill(Fill& f, ps::Tiles& r) { f.list(r.tiles, [](Fill& g, UiPair& p) { fill(g, p); }); f.str(r.tokens); }
inline void fill(Fill& f, ps::Shares& r) {
  f.str(r.title); f.strs(r.notes); f.list(r.rows, [](Fill& g, UiShare& s) { fill(g, s); });
}
inline void fill(Fill& f, ps::Meter& r) { f.str(r.title); f.list(r.rows, [](Fill& g, UiShare& s) { fill(g, s); }); }
inline void fill(Fill& f, ps::Loops& r) { f.list(r.loops, [](Fill& g, UiLoop& l) { fill(g, l); }); }
inline void fill(Fill& f, ps::Heatmap& r) { f.strs(r.cells); }
inline void fill(Fill& f, ps::Words& r) { f.str(r.title); f.strs(r.lines); }
// A panel carries one section of each of two kinds.
inline void fill(Fill& f, UiCommandPanel& r) {
  // The items hold different alternatives, so Fill::list, which runs one function on each item,
  // doesn't fit. The row sizes the list and writes the count of 2 by hand; the two must agree.
  r.sections.resize(2);
  f.e.count(2);
  // Written through the encoder, so it takes no field number. It has to match the tag that
  // golden_test.cpp gives ps::Rows, and the 7 below the one for ps::Heatmap.
  f.e.le(2, 4);
  // emplace returns a reference to the new alternative, so the section is filled in place. It uses
  // fields 1 to 5 and the heatmap cells 6 to 8, which makes note field 9.
  fill(f, r.sections[0].section.emplace<ps::Rows>());
  f.e.le(7, 4);
  fill(f, r.sections[1].section.emplace<ps::Heatmap>());
  f.str(r.note); f.flag(r.loading); f.flag(r.closed);
}

// Core event variants.
inline void fill(Fill& f, ce::Computers& r) { f.list(r.computers, [](Fill& g, UiComputer& c) { fill(g, c); }); }
// The largest row: each list holds two sessions of 218 fields, so battery_percent is field 875, or
// -875003, and on_power is field 876. That takes ten passes, up to bit 9.
inline void fill(Fill& f, ce::Sessions& r) {
  auto session = [](Fill& g, UiSession& s) { fill(g, s); };
  f.str(r.device_id); f.list(r.sessions, session); f.flag(r.paused); f.list(r.sessions2, session);
  f.i32(r.battery_percent); f.flag(r.on_power);
}
inline void fill(Fill& f, ce::RestoreResult& r) { f.str(r.device_id); f.strs(r.started); f.str(r.error); f.str(r.error_code); }
inline void fill(Fill& f, ce::Pairing& r) {
  f.str(r.state); f.str(r.text1); f.str(r.text2); f.str(r.text3); f.str(r.text4); f.str(r.text5); f.str(r.text6);
}
// The session is a 32-bit number in the view events, not the string id that UiSession carries.
inline void fill(Fill& f, ce::Screen& r) { f.u32(r.session); f.rec(r.screen, [](Fill& g, UiScreen& s) { fill(g, s); }); }
inline void fill(Fill& f, ce::ViewState& r) {
  f.u32(r.session); f.flag(r.live); f.flag(r.you_control); f.str(r.controller_name); f.i32(r.controller_kind);
  f.u16(r.rows); f.u16(r.cols); f.u32(r.pending_inputs); f.flag(r.own_size); f.flag(r.host_sized);
  f.flag(r.local_active);
}
inline void fill(Fill& f, ce::ViewEnded& r) { f.u32(r.session); f.str(r.reason); }
inline void fill(Fill& f, ce::InputRejected& r) { f.u32(r.session); }
inline void fill(Fill& f, ce::SpawnResult& r) { f.str(r.device_id); f.str(r.session_id); f.str(r.error); f.str(r.error_code); }
inline void fill(Fill& f, ce::Account& r) { f.rec(r.account, [](Fill& g, UiAccount& a) { fill(g, a); }); }
inline void fill(Fill& f, ce::ClientError& r) { f.str(r.kind); f.str(r.message); }
inline void fill(Fill& f, ce::Event11& r) { f.str(r.subject); f.str(r.detail); }
inline void fill(Fill& f, ce::ServerState& r) { f.flag(r.connected); f.str(r.code); f.str(r.message); }
// The event ends with the options, because UiSpawnOptions carries its own error fields. In the
// admin variant they belong to the event instead.
inline void fill(Fill& f, ce::SpawnOptions& r) {
  f.str(r.device_id); f.rec(r.options, [](Fill& g, UiSpawnOptions& o) { fill(g, o); });
}
inline void fill(Fill& f, ce::AgentEvents& r) {
  // Four flags in a row, fields 2 to 5. reset and more differ in bit 0 alone, reset and older in
  // bits 1 and 2.
  f.u32(r.session); f.flag(r.reset); f.flag(r.more); f.flag(r.older); f.flag(r.cached);
  f.list(r.events, [](Fill& g, UiAgentEvent& e) { fill(g, e); });
  f.opt(r.status, [](Fill& g, UiAgentStatus& s) { fill(g, s); });
}
inline void fill(Fill& f, ce::KeptSessions& r) {
  f.str(r.device_id); f.list(r.sessions, [](Fill& g, UiSession& s) { fill(g, s); });
}
inline void fill(Fill& f, ce::AgentActionResult& r) {
  // id is an unsigned 64-bit number: field 2 gives 0x8000000200000022.
  f.u32(r.session); f.u64(r.id); f.str(r.outcome); f.str(r.message);
  f.opt(r.panel, [](Fill& g, UiCommandPanel& p) { fill(g, p); });
}
inline void fill(Fill& f, ce::Transfer& r) { f.rec(r.transfer, [](Fill& g, UiTransfer& t) { fill(g, t); }); }
inline void fill(Fill& f, ce::VoiceSession& r) { f.rec(r.voice, [](Fill& g, UiVoiceSession& v) { fill(g, v); }); }
inline void fill(Fill& f, ce::Forwards& r) { f.list(r.forwards, [](Fill& g, UiForward& x) { fill(g, x); }); }
inline void fill(Fill& f, ce::Wake& r) { f.rec(r.wake, [](Fill& g, UiWake& w) { fill(g, w); }); }
inline void fill(Fill& f, ce::Projects& r) {
  f.str(r.device_id); f.list(r.projects, [](Fill& g, UiProject& p) { fill(g, p); }); f.flag(r.known);
}
inline void fill(Fill& f, ce::ProjectResult& r) {
  f.str(r.device_id); f.u64(r.id); f.opt(r.project, [](Fill& g, UiProject& p) { fill(g, p); });
  f.str(r.error); f.str(r.error_code);
}
// The admin stream uses this same type, so this one overload fills both. The Enum argument of
// variant() decides which event wraps it, under tag 23 for core and 15 for admin.
inline void fill(Fill& f, ce::FeedbackPush& r) { f.rec(r.push, [](Fill& g, UiFeedbackPush& p) { fill(g, p); }); }
inline void fill(Fill& f, ce::UpdateProgress& r) {
  f.rec(r.progress, [](Fill& g, UiUpdateProgress& p) { fill(g, p); });
}

// Records of the daemon administration stream.

inline void fill(Fill& f, UiDaemonPeer& r) {
  f.str(r.device_id); f.str(r.name); f.i32(r.kind); f.str(r.fingerprint); f.flag(r.online); f.str(r.path);
  f.str(r.address); f.i64(r.paired_at_ms); f.i64(r.last_seen_ms); f.str(r.app_version);
}
inline void fill(Fill& f, UiDaemonStatus& r) {
  f.str(r.device_id); f.str(r.device_name); f.str(r.fingerprint); f.str(r.version); f.flag(r.paused);
  f.i64(r.paused_until_ms); f.u32(r.sessions); f.u32(r.clients); f.str(r.server_url);
  // lan_port takes four bytes here, unlike the two-byte ports of UiForward and ListeningPort. As
  // field 11 it is 0x80000B11.
  f.flag(r.server_connected); f.u32(r.lan_port); f.flag(r.pair_window_open);
  f.list(r.connected, [](Fill& g, UiDaemonPeer& p) { fill(g, p); }); f.str(r.account_email);
  f.str(r.server_problem); f.str(r.server_problem_message); f.flag(r.server_official); f.flag(r.holding);
  f.str(r.availability_text); f.flag(r.has_battery); f.u32(r.network_wake); f.flag(r.has_lid);
  f.flag(r.lid_holding); f.str(r.lid_text);
}
// A shorter relative of UiSpawnOptions, without the no_project fields, the shells and the error
// strings. A field added to one record doesn't belong in the other by default.
inline void fill(Fill& f, UiAdminSpawnOptions& r) {
  auto harness = [](Fill& g, UiHarness& h) { fill(g, h); };
  f.flag(r.allowed); f.flag(r.launch_editable); f.str(r.default_cwd); f.strs(r.recent_dirs);
  f.list(r.terminal_apps, [](Fill& g, UiTerminalApp& a) { fill(g, a); }); f.flag(r.has_display);
  f.list(r.harnesses, harness); f.list(r.launch_commands, [](Fill& g, UiLaunchCommand& c) { fill(g, c); });
  f.list(r.models, [](Fill& g, UiHarnessModels& m) { fill(g, m); }); f.list(r.harness_profiles, harness);
}
inline void fill(Fill& f, UiAccountDeviceInfo& r) {
  f.str(r.device_id); f.i32(r.kind); f.str(r.platform); f.str(r.model); f.flag(r.online); f.flag(r.me);
  f.i64(r.last_seen_ms);
}
// busy and the error strings come before the devices here, but after the devices and requests in
// UiAccount.
inline void fill(Fill& f, UiAccountState& r) {
  f.str(r.email); f.str(r.account_id); f.str(r.code_sent_to); f.flag(r.busy); f.str(r.error);
  f.str(r.error_code); f.list(r.devices, [](Fill& g, UiAccountDeviceInfo& d) { fill(g, d); });
  f.flag(r.has_password); f.str(r.check_email); f.flag(r.check_exists); f.flag(r.check_has_password);
  f.str(r.done);
}
inline void fill(Fill& f, UiDaemonSession& r) {
  f.str(r.id); f.str(r.title); f.str(r.cwd); f.str(r.command); f.str(r.program); f.str(r.host_device_id); f.str(r.host_device_name); f.u32(r.cols);
  f.u32(r.rows); f.i64(r.started_at_ms); f.i64(r.last_output_ms); f.rec(r.harness, [](Fill& g, UiHarness& h) { fill(g, h); });
  // agent_status is a plain string here, not the optional record of UiSession.
  f.str(r.preview); f.u32(r.clients); f.str(r.controller_name); f.i32(r.controller_kind); f.flag(r.headless); f.str(r.agent_status); f.str(r.spawned_by);
  // name and note stand near the end, though UiSession has them right after the id. app_can_open
  // also comes before app_link here and after app_state there.
  f.str(r.name); f.str(r.note); f.str(r.xx_version); f.flag(r.outdated); f.str(r.conversation); f.flag(r.app_can_open); f.str(r.app_link);
  f.i32(r.app_state); f.str(r.project_id); f.flag(r.project_pinned); f.i64(r.ended_at_ms);
}

// Administration event variants.
inline void fill(Fill&, ae::Connected&) {}
inline void fill(Fill& f, ae::Disconnected& r) { f.str(r.message); }
inline void fill(Fill& f, ae::Status& r) { f.rec(r.status, [](Fill& g, UiDaemonStatus& s) { fill(g, s); }); }
// The lists hold different record types, with paused between them. A session takes 67 numbers, so
// paused is field 136 and the unreachable peers start at 137.
inline void fill(Fill& f, ae::Sessions& r) {
  f.flag(r.all_devices); f.list(r.sessions, [](Fill& g, UiDaemonSession& s) { fill(g, s); }); f.flag(r.paused);
  f.list(r.unreachable, [](Fill& g, UiDaemonPeer& p) { fill(g, p); });
}
inline void fill(Fill& f, ae::Peers& r) { f.list(r.peers, [](Fill& g, UiDaemonPeer& p) { fill(g, p); }); }
inline void fill(Fill& f, ae::PairInfo& r) { f.str(r.code); f.str(r.qr); f.i64(r.expires_at_ms); f.str(r.fingerprint); }
inline void fill(Fill& f, ae::PairRequest& r) {
  f.str(r.request_id); f.str(r.device_name); f.i32(r.device_kind); f.str(r.sas); f.str(r.fingerprint);
  f.str(r.address); f.str(r.vouched_by);
}
inline void fill(Fill& f, ae::PairDecision& r) { f.str(r.request_id); f.flag(r.allow); f.flag(r.withdrawn); }
// state is a signed number here, whereas ce::Pairing reports its state as a string.
inline void fill(Fill& f, ae::PairProgress& r) {
  f.i32(r.state); f.str(r.sas); f.str(r.message); f.str(r.reason);
  f.opt(r.peer, [](Fill& g, UiDaemonPeer& p) { fill(g, p); });
}
inline void fill(Fill& f, ae::Settings& r) { f.list(r.values, [](Fill& g, UiPair& p) { fill(g, p); }); }
inline void fill(Fill& f, ae::Activity& r) {
  f.str(r.kind); f.str(r.device_id); f.str(r.device_name); f.str(r.session_id); f.str(r.session_title);
  f.str(r.detail);
}
// The error strings follow the nested options directly, because rec leaves no mark where a record
// ends.
inline void fill(Fill& f, ae::SpawnOptions& r) {
  f.str(r.device_id); f.rec(r.options, [](Fill& g, UiAdminSpawnOptions& o) { fill(g, o); });
  f.str(r.error); f.str(r.error_code);
}
inline void fill(Fill& f, ae::Error& r) { f.str(r.code); f.str(r.message); }
inline void fill(Fill& f, ae::UpdateRequest& r) { f.str(r.call_id); f.str(r.from_name); f.str(r.from_id); }
inline void fill(Fill& f, ae::AccountState& r) {
  f.rec(r.account, [](Fill& g, UiAccountState& a) { fill(g, a); });
}
// ae::FeedbackPush is ce::FeedbackPush, filled above.

// clang-format on

}  // namespace tamba::records_test
