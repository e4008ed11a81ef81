// The git operations: the computer runs git on the folder named; this side
// fills the request, waits 20 s and maps the change and ref kinds.
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/remote_frame.hpp"
#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi {

namespace {

namespace ops = bridge::ops;

const bridge::BodyRegistration<ops::git_status> git_status{
    [](std::string computer, std::string path) {
      v1::GitStatus req;
      req.path = std::move(path);
      return remote_operation<GitStatusResult, v1::GitStatusResult>(
          std::move(computer), "git.status", std::move(req), git_status_to_api);
    }};

const bridge::BodyRegistration<ops::git_branches> git_branches{
    [](std::string computer, std::string path) {
      v1::GitBranches req;
      req.path = std::move(path);
      return remote_operation<GitBranchesResult, v1::GitBranchesResult>(
          std::move(computer), "git.branches", std::move(req), git_branches_to_api);
    }};

const bridge::BodyRegistration<ops::git_commit_files> git_commit_files{
    [](std::string computer, std::string path, std::string commit) {
      v1::GitCommitFiles req;
      req.path = std::move(path);
      req.commit = std::move(commit);
      return remote_operation<GitCommitFilesResult, v1::GitCommitFilesResult>(
          std::move(computer), "git.commit_files", std::move(req), git_commit_files_to_api);
    }};

const bridge::BodyRegistration<ops::git_log> git_log{
    [](std::string computer, std::string path, std::uint32_t number1, std::uint32_t number2,
       bool flag, std::string text) {
      v1::GitLog req;
      req.path = std::move(path);
      req.number1 = number1;
      req.number2 = number2;
      req.flag = flag;
      req.text = std::move(text);
      return remote_operation<GitLogResult, v1::GitLogResult>(std::move(computer), "git.log",
                                                              std::move(req), git_log_to_api);
    }};

const bridge::BodyRegistration<ops::git_diff> git_diff{
    [](std::string computer, std::string path, std::string text1, std::string text2,
       bridge::UiGitGroup group, std::string text3, std::uint32_t number) {
      v1::GitDiff req;
      req.path = std::move(path);
      req.text1 = std::move(text1);
      req.text2 = std::move(text2);
      req.group = static_cast<std::int32_t>(group);
      req.text3 = std::move(text3);
      req.number = number;
      return remote_operation<GitDiffResult, v1::GitDiffResult>(std::move(computer), "git.diff",
                                                                std::move(req), git_diff_to_api);
    }};

}  // namespace

}  // namespace tamba::ffi
