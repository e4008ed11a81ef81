// The data home shared with the local daemon and the names of its entries.
#pragma once

#include <filesystem>
#include <string>

#include "tamba-base/error.hpp"

namespace tamba::core::home {

// QUORLET_HOME as it is (empty gives the empty, relative path), else
// ".quorlet" in the user's home directory, else ".quorlet" here.
std::filesystem::path paths_home();
std::filesystem::path paths_ipc_token();
std::string paths_daemon_socket();
std::filesystem::path paths_daemon_db();
std::filesystem::path paths_log_dir();

// Creates the data home (and missing parents) and leaves it at 0700. The
// home itself is made 0700 from the start, so it is never open wider.
Result<std::filesystem::path> paths_ensure_home();

}  // namespace tamba::core::home
