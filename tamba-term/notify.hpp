// Desktop notification texts arrive from the program unfiltered; they are
// folded to one line of bounded length before the user interface sees them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamba::term {

inline constexpr std::size_t kNotifyTitleChars = 120;
inline constexpr std::size_t kNotifyBodyChars = 600;

// Splits at white space and control characters, joins the non-empty pieces
// with one space and cuts to `limit` scalar values plus U+2026. Invalid UTF-8
// becomes U+FFFD first.
std::string notify_text_clean(std::string_view text, std::size_t limit);

}  // namespace tamba::term
