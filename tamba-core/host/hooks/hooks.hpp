// Agent hooks: Claude Code's hook entries and status line that run `xx`, and
// the removal of hooks that older installations left in Codex's files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::core::hooks {

struct HookStatus {
  std::string harness;
  std::string path;
  std::string preview;
  bool present = false;
  bool installed = false;
};

struct HarnessHooks {
  std::string_view name;
  HookStatus (*status)(const std::filesystem::path& xx);
  Result<void> (*uninstall)();
  Result<std::string> (*install)(const std::filesystem::path& xx);  // may be null
};

std::filesystem::path claude_config_dir();
std::filesystem::path claude_settings_path();
std::filesystem::path codex_home();
std::filesystem::path codex_hooks_path();
std::filesystem::path codex_config_path();
std::filesystem::path hooks_backup_path(std::string_view harness);

const HarnessHooks* find_harness_hooks(std::string_view name);
std::vector<std::pair<const HarnessHooks*, HookStatus>> hooks_status_entry(
    const std::filesystem::path& xx);

HookStatus claude_hooks_status(const std::filesystem::path& xx);
HookStatus codex_hooks_status(const std::filesystem::path& xx);
Result<std::string> claude_hooks_install(const std::filesystem::path& xx);
Result<void> claude_hooks_uninstall();
Result<void> codex_hooks_uninstall();

using HookRecogniser = bool (*)(std::string_view command);
bool claude_hook_command(std::string_view command);
bool codex_hook_command(std::string_view command);

Result<void> agent_hooks_remove(const std::filesystem::path& hooks_file, std::string_view harness,
                                HookRecogniser ours, bool status_line);

struct StatusLineCommand {
  bool ours = false;
  std::optional<std::string> wrapped;  // the user's command ours runs after
};
StatusLineCommand status_line_parse(std::string_view command);

}  // namespace tamba::core::hooks
