// The built-in table of agent tools ("harnesses") and the text operations
// that turn words into launch command lines and typed or pasted input.
// Pure functions on text and static data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamba::core::cli {

struct HarnessMode {
  std::string_view id;
  std::string_view name;
  std::uint32_t shown;
};

struct HarnessPermission {
  std::string_view id;
  std::span<const std::string_view> args;
  bool risky;
};

struct Harness {
  std::uint32_t number;
  std::string_view id;
  std::string_view label;
  std::string_view short_name;
  std::span<const std::string_view> commands;
  std::span<const HarnessMode> modes;
  bool recall_queued;
  std::string_view model_command;
  std::string_view effort_command;
  std::string_view model_effort_command;
  bool switch_between_turns;
  std::string_view mention;
  std::string_view agent_name;
  std::span<const HarnessPermission> permissions;
  std::span<const std::string_view> model_args;
  std::span<const std::string_view> effort_args;
  std::span<const std::string_view> efforts;
  bool send_queued;
  std::span<const std::string_view> install_markers;

  // The first of `commands`, or empty.
  std::string_view command() const { return commands.empty() ? std::string_view{} : commands[0]; }
};

std::span<const Harness> harness_profiles();
const Harness* harness_by_id(std::string_view id);
const Harness* harness_by_number(std::uint32_t number);
const Harness* harness_by_command(std::string_view program);
bool harness_install_marker_match(std::string_view program, const std::string& path);

// What the launch command builder reads of a launch command.
struct LaunchRequest {
  std::string program;
  std::string harness;
  std::string permission;
  std::string model;
  std::string effort;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

struct LaunchLine {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};

std::vector<std::string> launch_args_split(std::string_view text);
std::string shell_quote_word_alt(std::string_view word);
std::string launch_args_join(const std::vector<std::string>& words);
LaunchLine launch_command_line_build(const LaunchRequest& command, const Harness* profile);

std::string paste_encode(std::string_view text, bool bracketed);
std::string text_normalize_newlines(std::string_view text);

}  // namespace tamba::core::cli
