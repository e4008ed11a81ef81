// The public root authorities built into the program, as PEM text. The
// source is generated at build time from the system's CA bundle.
#pragma once

#include <string_view>

namespace tamba::crypto {

std::string_view builtin_roots_pem() noexcept;

}  // namespace tamba::crypto
