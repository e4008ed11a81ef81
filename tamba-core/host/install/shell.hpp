// Shell integration: a marked block in each shell's start-up file that loads
// `xx shell-init` inside sessions that carry XX_SESSION_ID.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::core::install {

struct ShellStatus {
  std::string shell;
  std::filesystem::path path;
  bool available = false;
  bool installed = false;
};

std::vector<std::string> supported_shells();
std::filesystem::path shell_rc_paths(std::string_view shell);
std::string shell_integration_snippet(std::string_view shell);
std::vector<ShellStatus> shell_integration_status();
Result<std::string> shell_integration_install(std::string_view shell);
Result<void> shell_integration_uninstall(std::string_view shell);

}  // namespace tamba::core::install
