// The computer's replies to remote calls, from arbitrary bytes: each reply
// message decodes or fails cleanly, and what decodes converts into its API
// record (the packed tree unpacked within its limit) and encodes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/records/record.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::ffi;

template <class M, class F>
void check(std::span<const std::uint8_t> in, F convert) {
  auto m = tamba::proto::decode_slice<M>(in);
  if (!m) {
    if (m.error().to_string().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
    return;
  }
  (void)encoded(convert(*m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 11;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  // clang-format off
  switch (which) {
    case 0: check<v1::GitStatusResult>(in, git_status_to_api); break;
    case 1: check<v1::GitLogResult>(in, git_log_to_api); break;
    case 2: check<v1::GitCommitFilesResult>(in, git_commit_files_to_api); break;
    case 3: check<v1::GitBranchesResult>(in, git_branches_to_api); break;
    case 4: check<v1::TokenUsageResult>(in, token_usage_to_api); break;
    case 5: check<v1::FsListing>(in, fs_listing_to_api); break;
    case 6: check<v1::ConversationList>(in, conversations_to_api); break;
    case 7: check<v1::SearchResults>(in, search_results_to_api); break;
    case 8: check<v1::PortList>(in, ports_to_api); break;
    case 9: check<v1::VoiceStatus>(in, voice_status_to_api); break;
    case 10: check<v1::FsTreeListing>(in, [](const v1::FsTreeListing& m) {
      auto t = fs_tree_to_api(m);
      return t ? std::move(t).value() : UiFsTree{};
    }); break;
  }
  // clang-format on
  return 0;
}
