// Reading and replacing files that belong to the user: a file is replaced as
// a whole or not at all, links are written through, and content that does
// not look like editable text is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::core::rc_files {

// The file's text; nothing when the file does not exist; an error when it
// cannot be read, holds nothing but zero bytes and blanks, or is not UTF-8.
Result<std::optional<std::string>> rc_file_guard(const std::filesystem::path& path);

// Replaces the file at `path` (after following its links) by exactly
// `content`, through a synced temporary file beside it; keeps its
// permission bits. On failure the old file is untouched.
Result<void> atomic_file_write(const std::filesystem::path& path, std::string content);

// Deletes the file that `path` names once its links are followed, the way
// atomic_file_write reaches it; the links themselves stay, so a start-up file
// linked into a dotfiles folder goes back to the dangling link it was.
Result<void> remove_through_links(const std::filesystem::path& path);

// The paths recorded in `installed.txt` of the data home.
std::vector<std::string> created_files_list();

// Drops `path` from the record, and appends it again when `created`.
// Never fails towards its caller.
void note_created_file(const std::filesystem::path& path, bool created);

// The file's whole text when it reads and is UTF-8; nothing otherwise.
std::optional<std::string> read_text(const std::filesystem::path& path);

// Test seam: when set, called with the temporary file's path once its whole
// content is written, just before its final permission bits are given, so a
// test can stop the process in the window a crash would hit.
using BeforeModeHook = void (*)(const std::filesystem::path& temp);
void set_before_mode_hook(BeforeModeHook hook) noexcept;

}  // namespace tamba::core::rc_files
