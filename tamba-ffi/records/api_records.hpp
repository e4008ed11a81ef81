// The records that operations return. Members are the fields, in the order
// the user interface reads them; `using ui_record = void` opts a struct in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamba-ffi/bridge/api_error.hpp"
#include "tamba-ffi/records/arg_records.hpp"
#include "tamba-ffi/records/record.hpp"

namespace tamba::ffi {

// Start-up, device and pairing.

struct UiCoreInfo {
  using ui_record = void;
  std::string device_id;
  std::string fingerprint;
  // Passed as raw bytes, unlike the two text fields before it.
  Bytes identity;
};

struct UiPushSender {
  using ui_record = void;
  std::string device_id;
  std::string name;
  // Raw bytes whose length this record does not enforce.
  Bytes ed25519;
};

// `kind` is text here, not an integer tag as in the Git records. The computer, session and prompt
// are given by id, and `options` can hold any number of choices.
struct UiPush {
  using ui_record = void;
  std::string kind;
  std::string computer_id;
  std::string computer_name;
  std::string session_id;
  std::string title;
  std::string body;
  std::string prompt_id;
  std::vector<std::string> options;
  std::int64_t at_ms = 0;
  bool quiet = false;
};

struct UiPairCode {
  using ui_record = void;
  std::string device_id;
  std::string name;
  std::string fingerprint;
};

// Agent programs, launch settings and local tools.

struct UiModelOption {
  using ui_record = void;
  std::string id;
  std::string name;
  // A list of its own for each model, so two models of one harness may offer different efforts.
  std::vector<std::string> efforts;
  std::string description;
};

// Names the harness by text, while PastConversation, SearchHit and DailyHarnessTokens use an
// integer tag. It is also nested in UiAdminSpawnOptions, so a change here alters the admin_start
// stream.
struct UiHarnessModels {
  using ui_record = void;
  std::string harness;
  std::vector<UiModelOption> models;
};

struct UiAgentCli {
  using ui_record = void;
  std::string harness;
  std::string version;
  std::string latest;
};

struct UiHookStatus {
  using ui_record = void;
  std::string harness;
  std::string name;
  // `present`, `installed` and `has_entries` are separate flags; none can be worked out from the
  // others in this record.
  bool present = false;
  std::string path;
  bool installed = false;
  bool has_entries = false;
  std::string detail;
};

struct UiShellStatus {
  using ui_record = void;
  std::string shell;
  std::string rc_path;
  // Kept apart from `installed`, so a shell can be available without the snippet being installed.
  bool available = false;
  bool installed = false;
  std::string snippet;
};

// Also an element of UiAdminSpawnOptions::terminal_apps, so its field order matters to the
// admin_start stream as well.
struct UiTerminalApp {
  using ui_record = void;
  std::string id;
  std::string name;
};

struct UiCliStatus {
  using ui_record = void;
  std::string path;
  bool installed = false;
  // Separate from `installed`, which lets a reader tell an outdated copy from a missing one.
  bool current = false;
};

struct UiProcessOutput {
  using ui_record = void;
  // Signed, so negative codes fit. The default 0 looks the same as a reported 0.
  std::int32_t code = 0;
  // The suffix is needed because stdout and stderr are macros in the C standard library and would
  // clash as member names.
  std::string stdout_text;  // `stdout`
  std::string stderr_text;  // `stderr`
};

// Remote files, transfers and forwards.

struct UiFsEntry {
  using ui_record = void;
  std::string name;
  std::string path;
  std::string kind;
  // Sizes and times are signed 64-bit, so files beyond 4 GiB fit.
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  // A link's target and the target's kind are separate from `kind`, which describes the entry
  // itself.
  std::string link_target;
  std::string target_kind;
  bool hidden = false;
};

struct UiFsListing {
  using ui_record = void;
  std::string path;
  std::string parent;
  std::vector<UiFsEntry> entries;
  // Given apart from `entries`, so a reader need not take the length of the list for the size of
  // the folder. `offset` tells where the list begins.
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::string home;
  std::int32_t order = 0;  // UiFsOrder tag
};

struct UiFsRead {
  using ui_record = void;
  UiFsEntry entry;
  Bytes data;
  // An explicit end marker, so a short or empty `data` need not be read as the end of the file.
  bool eof = false;
};

struct UiFsTree {
  using ui_record = void;
  std::string path;
  // Plain paths without the metadata of UiFsEntry, with files and folders counted separately
  // below.
  std::vector<std::string> paths;
  std::uint32_t files = 0;
  std::uint32_t folders = 0;
  // Set apart from the counts, so a reader can tell a cut-off tree from a complete one.
  bool truncated = false;
  bool git = false;
  std::int64_t listed_ms = 0;
};

struct UiTransfer {
  using ui_record = void;
  std::int64_t id = 0;
  // One flag gives the direction; the remote and local paths keep their places either way.
  bool upload = false;
  std::string device_id;
  std::string remote_path;
  std::string local_path;
  // Progress is a pair of signed 64-bit counters. `total` defaults to 0, so check it before
  // dividing to get a percentage.
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string state;
  std::string error;
  std::string error_code;
};

struct UiForward {
  using ui_record = void;
  std::string device_id;
  // Sixteen bits cover the whole port range, 0 to 65,535.
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  std::uint32_t count = 0;
  // Three strings told apart by position alone, so changing their order would compile and silently
  // mix them up.
  std::string text1;
  std::string text2;
  std::string text3;
};

// Git.

struct GitChange {
  using ui_record = void;
  // Used for the working tree in GitStatusResult and for a commit in GitCommitFilesResult, so both
  // follow a change made here.
  std::string path;
  std::string old_path;
  std::int32_t group = 0;  // UiGitGroup tag
  std::int32_t kind = 0;   // change kind tag, 0 to 7
  // Line counts default to 0, so read them together with `binary` before taking 0 and 0 for an
  // unchanged file.
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool binary = false;
};

struct GitWorktreeInfo {
  using ui_record = void;
  std::string path;
  std::string branch;
  std::string head;
  bool current = false;
};

struct GitStatusResult {
  using ui_record = void;
  std::string top;
  std::string branch;
  std::string head;
  std::string upstream;
  // Both can be above 0 at once: 2 ahead and 3 behind means the branch has diverged from its
  // upstream.
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool merging = false;
  bool rebasing = false;
  std::vector<GitChange> changes;
  // Stands between two lists, and moving it to the end as in GitBranchesResult would change the
  // field order.
  bool truncated = false;
  std::vector<GitWorktreeInfo> worktrees;
};

struct GitDiffResult {
  using ui_record = void;
  std::string patch;
  // Together with `too_large` this lets a reader tell a patch that was left out from one without
  // changes.
  bool binary = false;
  bool too_large = false;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};

// A ref attached to a commit in the log; GitBranch is the fuller record that branch lists use.
struct GitRef {
  using ui_record = void;
  std::string name;
  std::int32_t kind = 0;  // tag
  bool current = false;
};

struct GitCommit {
  using ui_record = void;
  std::string hash;
  // A list because a root commit has no parent, an ordinary one has one and a merge has two or
  // more.
  std::vector<std::string> parents;
  std::string subject;
  std::string author;
  std::int64_t time_ms = 0;
  std::vector<GitRef> refs;
};

struct GitLogResult {
  using ui_record = void;
  std::vector<GitCommit> commits;
  // Says that further commits exist, so a full page need not be compared with the requested size.
  bool more = false;
};

struct GitBranch {
  using ui_record = void;
  std::string name;
  // Kept beside the short name, since a local and a remote branch can share one.
  std::string full;
  bool remote = false;
  bool current = false;
  std::string head;
  std::int64_t time_ms = 0;
  std::string upstream;
};

struct GitBranchesResult {
  using ui_record = void;
  std::vector<GitBranch> branches;
  bool truncated = false;
};

struct GitCommitFilesResult {
  using ui_record = void;
  std::vector<GitChange> files;
  bool truncated = false;
  std::string message;
  // Optional, so the file list and message can be sent without commit details.
  std::optional<GitCommit> commit;
};

// Conversations, usage, ports, updates and voice.

struct PastConversation {
  using ui_record = void;
  // An integer tag, unlike the text harness in UiAgentCli and UiHookStatus; the two forms cannot
  // be compared directly.
  std::int32_t harness = 0;  // tag
  std::string id;
  std::string title;
  std::int64_t modified_ms = 0;
  std::string session_id;
  bool open_elsewhere = false;
  std::string cwd;
  std::string project_id;
};

struct SearchHit {
  using ui_record = void;
  std::int32_t harness = 0;  // tag
  std::string conversation_id;
  std::string title;
  std::string project_id;
  std::string cwd;
  std::int64_t modified_ms = 0;
  std::string session_id;
  bool open_elsewhere = false;
  std::string snippet;
  // A start and a length, not a start and an end: start 4 with length 3 covers positions 4, 5 and
  // 6.
  std::uint32_t match_start = 0;
  std::uint32_t match_len = 0;
  std::int64_t seq = 0;
  bool is_user = false;
  // A count separate from the one match described above, so a hit can stand for several.
  std::uint32_t hit_count = 0;
};

struct SearchResults {
  using ui_record = void;
  std::vector<SearchHit> hits;
  bool truncated = false;
};

// Day and harness together label a row, so one day can appear once for each harness. Token counts
// have 64 bits, while turns and sessions have 32.
struct DailyHarnessTokens {
  using ui_record = void;
  std::string day;
  std::int32_t harness = 0;  // tag
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  // Cache reads and cache creation have their own counters, so a reader chooses whether to add
  // them to the input.
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::uint32_t turns = 0;
  std::uint32_t sessions = 0;
};

struct TokenUsageResult {
  using ui_record = void;
  std::vector<DailyHarnessTokens> entries;
  std::string from_day;
  std::string to_day;
  bool truncated = false;
};

struct ListeningPort {
  using ui_record = void;
  std::uint16_t port = 0;
  std::string process;
  std::uint32_t pid = 0;
  // A list because one process can listen on the same port at several addresses, for instance IPv4
  // and IPv6.
  std::vector<std::string> addresses;
  // Independent of `tls`, so a reader needs both flags to choose between http and https.
  bool web = false;
  bool tls = false;
  std::string session_id;
  std::string project_id;
  std::string title;
};

struct UpdateStarted {
  using ui_record = void;
  std::string current;
  std::string version;
};

// The code comes before the text here, the reverse of UiTransfer and the feedback results. Both
// are strings, so a swap would go unnoticed by the compiler.
struct VoiceDownload {
  using ui_record = void;
  std::string phase;
  // Unsigned, unlike the counters in UiTransfer; subtracting the larger from the smaller would
  // wrap around.
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::string error_code;
  std::string error;
};

struct VoiceModel {
  using ui_record = void;
  std::string id;
  std::string name;
  std::string summary;
  std::uint64_t size = 0;
  std::uint32_t memory_mb = 0;
  bool supported = false;
  bool installed = false;
  bool recommended = false;
  // Held by value, so a model without a download still carries this record with its defaults.
  VoiceDownload download;
};

struct VoiceStatus {
  using ui_record = void;
  std::vector<VoiceModel> models;
  std::string chosen;
  bool keep_loaded = false;
  // Separate from `chosen`, because the model picked and the model in memory can differ.
  std::string loaded;
  // 64 bits wide here but 32 in VoiceModel, so copying this value into that field could cut it.
  std::uint64_t memory_mb = 0;
};

// The computer that voice_host picks.
struct UiVoiceHost {
  using ui_record = void;
  std::string device_id;
  std::string name;
  std::string model;
  bool voice_off = false;
};

// Feedback. Every result ends with the in-band error of the reply.

struct UiFeedbackThread {
  using ui_record = void;
  std::string id;
  std::string status;
  // The feedback times lack the _ms suffix used elsewhere, so do not assume milliseconds when
  // comparing them with other records.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t last_message_at = 0;
  std::int64_t unread_user = 0;
};

// Describes the attachment without its contents, which have no field here.
struct UiFeedbackAttachment {
  using ui_record = void;
  std::string id;
  std::string filename;
  std::string mime;
  std::string kind;
  std::int64_t size = 0;
  std::int64_t created_at = 0;
};

// Unlike the protocol message, `attachments` comes last.
struct UiFeedbackMessage {
  using ui_record = void;
  // An integer, while thread and attachment ids are text.
  std::int64_t id = 0;
  std::string thread_id;
  std::string sender_role;
  std::string sender_name;
  std::string device_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t recalled_at = 0;
  std::vector<UiFeedbackAttachment> attachments;
};

struct UiFeedbackPage {
  using ui_record = void;
  // Optional, so a page that reports an error needs no made-up thread.
  std::optional<UiFeedbackThread> thread;
  std::vector<UiFeedbackMessage> messages;
  std::int64_t unread_user = 0;
  std::string error;
  std::string error_code;
};

struct UiFeedbackPosted {
  using ui_record = void;
  std::optional<UiFeedbackThread> thread;
  // Independent of `thread`: the type allows either one without the other, so test both before
  // use.
  std::optional<UiFeedbackMessage> message;
  std::string error;
  std::string error_code;
};

struct UiFeedbackUpload {
  using ui_record = void;
  std::optional<UiFeedbackAttachment> attachment;
  std::string error;
  std::string error_code;
};

struct UiFeedbackDownload {
  using ui_record = void;
  // The number of bytes, not the data itself.
  std::uint64_t bytes = 0;
  std::string error;
  std::string error_code;
};

// For operations with nothing to return but their outcome; the two error fields keep the order of
// the other feedback results.
struct UiFeedbackDone {
  using ui_record = void;
  std::string error;
  std::string error_code;
};

}  // namespace tamba::ffi
