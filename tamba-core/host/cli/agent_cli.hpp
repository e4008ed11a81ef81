// Finding the agent tools on this computer, their versions, whether a newer
// release exists, and running an agent's own update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::core::cli {

struct AgentToolInfo {
  std::string version;
  std::string latest;
  std::string harness;
  bool operator==(const AgentToolInfo&) const = default;
};

std::vector<std::filesystem::path> agent_search_dirs();
std::optional<std::filesystem::path> agent_program_find(const std::string& command);
std::optional<std::filesystem::path> agent_program_in_dirs(
    const std::vector<std::filesystem::path>& dirs, const std::string& command);
std::vector<std::string> installed_harnesses_list();
std::vector<AgentToolInfo> agent_cli_list();
AgentToolInfo agent_cli_detect(const std::string& harness, const std::filesystem::path& program);
std::optional<std::string> agent_cli_version_parse(std::string_view text);
std::vector<std::uint64_t> agent_version_numbers(std::string_view version);
Result<AgentToolInfo> agent_cli_update(const std::string& harness);

std::string claude_release_channel();
std::optional<std::string> codex_cached_latest();
std::optional<std::string> npm_latest_fetch(const std::string& package, const std::string& channel);

// Whether a cached registry answer of this age may still be used: an hour
// for a known version, ten minutes for a failed lookup.
bool latest_release_fresh(bool has_value, std::chrono::steady_clock::duration age);

// Where the package registry is reached. `proxy` empty means a direct
// connection; the environment's proxy variables are not consulted.
struct RegistrySettings {
  std::string base = "https://registry.npmjs.org";
  std::string proxy;
};
void registry_settings_set(RegistrySettings settings);
RegistrySettings registry_settings();

}  // namespace tamba::core::cli
