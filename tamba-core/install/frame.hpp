// The error contexts of the integration code, over the shared bilingual
// texts, and the operating-system error value.
#pragma once

#include <filesystem>
#include <string>

#include "tamba-base/error.hpp"
#include "tamba-core/home/home.hpp"  // paths_home, paths_ensure_home

namespace tamba::core::install_detail {

// An error whose message is the system's description of `code`.
Error os_error(int code);

// "Couldn't read {}; it was left as it is" over `cause`.
Error ctx_cannot_read(Error cause, const std::filesystem::path& path);
// "Couldn't write {}; it was left as it is" over `cause`.
Error ctx_cannot_write(Error cause, const std::filesystem::path& path);
// "{} isn't valid JSON" over the parser's error.
Error ctx_bad_json(Error cause, const std::filesystem::path& path);

}  // namespace tamba::core::install_detail
