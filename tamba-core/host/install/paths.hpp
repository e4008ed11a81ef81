// Path helpers shared by the shim, hooks and shell installers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tamba::core::install {

// HOME when set and not empty, else the account entry's home, else ".".
std::filesystem::path home_dir_or_dot();

// The first regular file (links followed) named `name` or `name`.exe in a
// directory of PATH; the executable bit is not looked at.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Both paths exist and name the same file once every link is resolved.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Regular file or directory tests that follow links and never throw.
bool path_exists(const std::filesystem::path& p);
bool path_is_regular(const std::filesystem::path& p);

}  // namespace tamba::core::install
