// Cutting texts down: trimming by a chosen ASCII set, and names clipped to
// the length that stored rows and greetings keep.
#pragma once

#include <string>
#include <string_view>

namespace tamba {

// Both ends, every byte that is one of `chars`; a view into `text`.
std::string_view trim_ascii(std::string_view text, std::string_view chars) noexcept;

// First 64 scalar values, then Unicode white space trimmed at both ends.
std::string name_clip64(std::string_view name);

}  // namespace tamba
