// Replies of the computer's services moved into the API records of the
// same name: fields in order, enumerations through their tables, unsigned
// token counters capped at the largest signed value, file kinds as texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "tamba-base/error.hpp"
#include "tamba-core/session/forward/table.hpp"
#include "tamba-core/session/transfer/table.hpp"
#include "tamba-ffi/records/api_records.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::ffi {

namespace v1 = proto::v1;

// Git's enumeration maps (wire value -> API index).
std::int32_t git_group_index(std::int64_t wire) noexcept;        // 0..4, else 0
std::int32_t git_change_kind_index(std::int64_t wire) noexcept;  // 0,1 -> 0; 2..8 -> 1..7; else 0
std::int32_t git_ref_kind_index(std::int64_t wire) noexcept;     // 1..4 -> 0..3; else 1

GitChange git_change_to_api(const v1::GitChange& m);
GitCommit git_commit_to_api(const v1::GitCommit& m);
GitStatusResult git_status_to_api(const v1::GitStatusResult& m);
GitDiffResult git_diff_to_api(const v1::GitDiffResult& m);
GitLogResult git_log_to_api(const v1::GitLogResult& m);
GitBranchesResult git_branches_to_api(const v1::GitBranchesResult& m);
GitCommitFilesResult git_commit_files_to_api(const v1::GitCommitFilesResult& m);

// "other", "file", "dir", "symlink"; any other value reads as "other".
std::string_view fs_kind_name(std::uint32_t kind) noexcept;
UiFsEntry fs_entry_to_api(const v1::FsEntry& m);
UiFsListing fs_listing_to_api(const v1::FsListing& m);
tamba::Result<UiFsTree, ApiError> fs_tree_to_api(const v1::FsTreeListing& m);

// The length fs_read asks for: the argument taken as unsigned, at least 1
// and at most 16 MiB.
inline constexpr std::uint64_t kFsReadMax = 16'777'216;
std::uint64_t fs_read_length(std::int64_t wanted) noexcept;

TokenUsageResult token_usage_to_api(const v1::TokenUsageResult& m);
std::vector<PastConversation> conversations_to_api(const v1::ConversationList& m);
SearchResults search_results_to_api(const v1::SearchResults& m);
std::vector<ListeningPort> ports_to_api(const v1::PortList& m);
UpdateStarted update_started_to_api(const v1::UpdateStarted& m);
VoiceStatus voice_status_to_api(const v1::VoiceStatus& m);

// Forwards and transfers as the user interface lists them.
UiForward forward_to_api(const core::forward::ForwardInfo& f);
UiTransfer transfer_to_api(const core::transfer::TransferInfo& t);

}  // namespace tamba::ffi
