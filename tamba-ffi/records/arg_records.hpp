// The records the user interface sends as arguments (and that some
// operations also return): agent programs, launch commands, nearby
// computers. Members are the fields, in wire order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tamba-ffi/records/record.hpp"

namespace tamba::ffi {

struct UiHarnessMode {
  using ui_record = void;
  std::string id;
  std::string name;
  std::int32_t shown = 0;
  bool operator==(const UiHarnessMode&) const = default;
};

struct UiLaunchPermission {
  using ui_record = void;
  std::string id;
  std::vector<std::string> args;
  bool risky = false;
  bool operator==(const UiLaunchPermission&) const = default;
};

struct UiHarness {
  using ui_record = void;
  std::int32_t harness = 0;
  std::string id;
  std::string label;
  std::string short_label;  // `short`
  std::string command;
  std::vector<UiHarnessMode> modes;
  bool recall_queued = false;
  bool send_queued = false;
  std::string model_command;
  std::string effort_command;
  std::string model_effort_command;
  bool switch_between_turns = false;
  std::string mention;
  std::string agent_name;
  std::vector<UiLaunchPermission> permissions;
  std::vector<std::string> model_args;
  std::vector<std::string> effort_args;
  std::vector<std::string> efforts;
  bool operator==(const UiHarness&) const = default;
};

struct UiLaunchEnv {
  using ui_record = void;
  std::string name;
  std::string value;
  bool hidden = false;
  bool operator==(const UiLaunchEnv&) const = default;
};

struct UiLaunchCommand {
  using ui_record = void;
  std::string id;
  std::string name;
  std::string harness;
  std::string program;
  std::vector<std::string> args;
  std::vector<UiLaunchEnv> env;
  std::string permission;
  std::string model;
  std::string effort;
  std::int32_t opens_in = 0;
  bool preset = false;
  bool changed = false;
  bool installed = false;
  bool operator==(const UiLaunchCommand&) const = default;
};

// One change to the launch commands: tag 0 a command, tags 1 and 2 one
// text each, tag 3 a list of command ids (the order).
struct UiLaunchEdit {
  std::variant<UiLaunchCommand, std::string, std::string, std::vector<std::string>> change;
  bool operator==(const UiLaunchEdit&) const = default;
};

// A computer found nearby, as the user interface reports it.
struct UiNearby {
  using ui_record = void;
  std::string device_id;
  std::string name;
  bool flag = false;
  std::vector<std::string> addrs;
  bool operator==(const UiNearby&) const = default;
};

}  // namespace tamba::ffi
