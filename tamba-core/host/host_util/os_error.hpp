// The operating-system error value of the integration code. (Its error
// contexts are the shared bilingual ones of tamba-i18n/lang.hpp.)
#pragma once

#include <filesystem>
#include <string>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/home/home.hpp"  // paths_home, paths_ensure_home

namespace tamba::core::host_util {

// An error whose message is the system's description of `code`.
Error os_error(int code);

}  // namespace tamba::core::host_util
