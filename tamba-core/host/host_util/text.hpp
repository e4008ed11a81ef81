// Small text helpers shared by the integration code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-base/text.hpp"  // the UTF-8 reader, trim_space, utf8_valid, utf8_lossy

namespace tamba::core::host_util {

// Unicode classes of a value from next_code_point (an ill-formed byte is
// neither). Alphanumeric (alphabetic or numeric) comes from ICU.
bool uc_white_space(std::uint32_t cp);
bool uc_alphanumeric(std::uint32_t cp);

// Replaces each "{}" in turn by the next argument.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// One code point of `text` starting at `at`, read by the base module's
// reader; `at` moves past it. An ill-formed byte yields a value above
// U+10FFFF and advances by one byte.
std::uint32_t next_code_point(std::string_view text, std::size_t& at);

}  // namespace tamba::core::host_util
