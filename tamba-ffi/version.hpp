#pragma once

namespace tamba::ffi {
// The library's own version; the local daemon must match it.
inline constexpr const char kVersion[] = "1.1.27";
}  // namespace tamba::ffi
