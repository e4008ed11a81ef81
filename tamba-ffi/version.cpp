#include "tamba-ffi/version.hpp"

namespace tamba::ffi {
const char* version() noexcept { return kVersion; }
}  // namespace tamba::ffi
