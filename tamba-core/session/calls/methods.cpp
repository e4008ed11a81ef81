/*
 * Holds the fixed table of remote methods and looks rows up by name. A request meets it at several
 * points: remote_call refuses stream rows and names it lacks, and takes the feature and deadline
 * from the row; remote_stream_start takes only the feature, since its wait is a parameter;
 * remote_stream_open takes the lane. After a change of the computer's identity, remote_new_link
 * reads the re-ask flag to decide which sent calls go on. A changed row therefore alters behaviour
 * at each of these points.
 */
#include "tamba-core/session/calls/methods.hpp"

#include <algorithm>
#include <array>

namespace tamba::core::calls {
namespace {

using std::chrono::seconds;

// clang-format off
constexpr std::array<RemoteMethod, 27> kMethods{{
    {"fs.list",             "files",         "FsList",              "FsListing",            seconds{20},   false, true,  0},
    {"fs.stat",             "files",         "FsStat",              "FsEntry",              seconds{20},   false, true,  0},
    {"fs.read",             "files",         "FileRead",            "FsEntry",              seconds{20},   true,  true,  2},
    {"fs.write",            "upload",        "FileUpload",          "Nothing",              seconds{20},   true,  true,  2},
    {"fs.tree",             "tree",          "FsTree",              "FsTreeListing",        seconds{20},   false, true,  0},
    {"fs.mkdir",            "file_ops",      "FsMakeDir",           "FsEntry",              seconds{20},   false, false, 0},
    {"fs.move",             "file_ops",      "FsMove",              "FsEntry",              seconds{1800}, false, false, 0},
    {"fs.copy",             "file_ops",      "FsCopy",              "FsEntry",              seconds{1800}, false, false, 0},
    {"fs.trash",            "file_ops",      "FsTrash",             "FsEntry",              seconds{1800}, false, false, 0},
    {"agent.conversations", "conversations", "ListConversations",   "ConversationList",     seconds{20},   false, true,  0},
    {"agent.search",        "search",        "SearchConversations", "SearchResults",        seconds{4},    false, true,  0},
    {"agent.recent",        "recent",        "RecentConversations", "ConversationList",     seconds{20},   false, true,  0},
    {"git.status",          "git",           "GitStatus",           "GitStatusResult",      seconds{20},   false, true,  0},
    {"git.diff",            "git",           "GitDiff",             "GitDiffResult",        seconds{20},   false, true,  0},
    {"git.log",             "git",           "GitLog",              "GitLogResult",         seconds{20},   false, true,  0},
    {"git.commit_files",    "git",           "GitCommitFiles",      "GitCommitFilesResult", seconds{20},   false, true,  0},
    {"git.branches",        "git_branches",  "GitBranches",         "GitBranchesResult",    seconds{20},   false, true,  0},
    {"agent.usage",         "token_usage",   "TokenUsageQuery",     "TokenUsageResult",     seconds{20},   false, true,  0},
    {"tcp.ports",           "tunnel",        "ListPorts",           "PortList",             seconds{20},   false, true,  0},
    {"tcp.connect",         "tunnel",        "TcpConnect",          "Nothing",              seconds{20},   true,  true,  2},
    {"voice.status",        "voice",         "VoiceStatusQuery",    "VoiceStatus",          seconds{20},   false, true,  0},
    {"voice.model",         "voice",         "VoiceModelOp",        "VoiceStatus",          seconds{20},   false, false, 0},
    {"voice.recognize",     "voice",         "VoiceRecognize",      "Nothing",              seconds{20},   true,  true,  1},
    {"session.read",        "read",          "SessionRead",         "SessionReadResult",    seconds{20},   false, true,  0},
    {"session.input",       "send",          "SessionInput",        "SessionInputResult",   seconds{20},   false, false, 0},
    {"session.viewed",      "viewed",        "SessionViewed",       "SessionViewedResult",  seconds{20},   false, true,  0},
    {"app.update",          "update",        "UpdateApp",           "UpdateStarted",        seconds{60},   false, false, 0},
}};
// clang-format on

}  // namespace

// The pointer leads into a constant array that lives as long as the program, so callers need
// neither copy the row nor free it.
const RemoteMethod* remote_method(std::string_view name) {
  // The scan returns the first match, so names must stay unique. The array length is written out
  // as 27: adding a row means raising it, and a length above the row count would leave rows with
  // an empty name that an empty lookup would match.
  auto it = std::find_if(kMethods.begin(), kMethods.end(),
                         [&](const RemoteMethod& m) { return m.name == name; });
  return it == kMethods.end() ? nullptr : &*it;
}

// The fallback covers only unknown services: fs.list is in the table and gives its own lane 0,
// voice.recognize gives 1.
std::uint8_t remote_lane(std::string_view service) {
  const RemoteMethod* m = remote_method(service);
  return m ? m->lane : 2;
}

}  // namespace tamba::core::calls
