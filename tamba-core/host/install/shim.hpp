// The command-line shim: a link `.local/bin/xx` to the `xx` program that
// ships in the helper-program directory.
#pragma once

#include <filesystem>
#include <string>

#include "tamba-base/error.hpp"

namespace tamba::core::install {

struct ShimStatus {
  std::string path;
  bool present = false;
  bool ours = false;
};

std::filesystem::path shim_path();

ShimStatus cli_shim_status(const std::filesystem::path& source);
Result<std::string> cli_shim_install(const std::filesystem::path& source);
Result<void> cli_shim_uninstall(const std::filesystem::path& source);

// The word hook commands start with: "xx" while the shim points at the
// source, else the source's path quoted for a shell line.
std::string shim_command_word(const std::filesystem::path& source);

// A word made safe for a shell command line: kept when it holds nothing
// special, in double quotes when spaces are its only special characters,
// else in single quotes with each single quote written as '\''.
std::string shell_line_quote(std::string_view word);

}  // namespace tamba::core::install
