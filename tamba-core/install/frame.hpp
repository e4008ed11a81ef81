// Minimal private stand-ins for services of the core frame (the data home and
// the bilingual error contexts) until the shared ones are wired in.
#pragma once

#include <filesystem>
#include <string>

#include "tamba-core/error/error.hpp"

namespace tamba::core::install_detail {

// An error whose message is the system's description of `code`.
Error os_error(int code);

// "Couldn't read {}; it was left as it is" over `cause`.
Error ctx_cannot_read(Error cause, const std::filesystem::path& path);
// "Couldn't write {}; it was left as it is" over `cause`.
Error ctx_cannot_write(Error cause, const std::filesystem::path& path);
// "{} isn't valid JSON" over the parser's error.
Error ctx_bad_json(Error cause, const std::filesystem::path& path);

// The data home: QUORLET_HOME when set, else `.quorlet` in the home folder.
std::filesystem::path paths_home();
// Creates the data home (mode 700); the error of the creation on failure.
Result<std::filesystem::path> paths_ensure_home();

}  // namespace tamba::core::install_detail
