// File paths typed into a session as one line of shell words, after the
// user dropped or picked files. Quoting keeps every path one word, and the
// typed text carries no control characters: a name holding Ctrl-U, DEL or
// ESC [201~ must not rewrite the command line or end a paste early.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamba::core::session_ops {

// The word as it is when every character is safe in a shell, else in
// single quotes. A leading "~" or "=" is quoted too: shells expand them.
std::string path_word_quote(std::string_view word);

// The text to type; nothing when there is none (no input is used then).
// Bracketed paste wraps each word in the paste markers with its line ends
// normalised; without it each word is followed by one space.
std::optional<std::string> session_paths_text(const std::vector<std::string>& paths,
                                              bool bracketed_paste);

}  // namespace tamba::core::session_ops
