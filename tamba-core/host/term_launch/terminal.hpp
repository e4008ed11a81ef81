// Terminal emulators on a Linux desktop, and opening a session in one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::core::term_launch {

struct TerminalApp {
  std::string id;
  std::string name;
};

struct TerminalLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
};

std::vector<TerminalApp> terminal_apps_list();

// The arguments for terminal `app` to run the launch; nothing for an id
// outside the table.
std::optional<std::vector<std::string>> terminal_argv(std::string_view app,
                                                      const TerminalLaunch& launch);

Result<void> terminal_open_in(std::string app, const TerminalLaunch& launch);

}  // namespace tamba::core::term_launch
