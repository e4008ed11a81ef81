// Harness descriptions and launch commands as the session operations, the
// event conversion and the administration operations share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tamba-core/host/cli/harness.hpp"
#include "tamba-ffi/records/arg_records.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::ffi {

// A built-in table row as the user interface's harness record.
UiHarness harness_record(const core::cli::Harness& row);

// A profile as a computer sends it, every text, list and flag copied; the
// harness number stays 0.
UiHarness harness_from_profile(const proto::v1::HarnessProfile& profile);

// The harness description of a harness number: number 0 gives the empty
// record; otherwise `profile` when given, else the built-in row of that
// number; with neither, a record that holds only `name` as its id and label.
UiHarness harness_of(std::int32_t number, std::string_view name,
                     const proto::v1::HarnessProfile* profile = nullptr);

// The three flags `preset`, `changed` and `installed` keep the message's
// defaults: they are the computer's to say.
proto::v1::LaunchCommand launch_command_to_proto(const UiLaunchCommand& command);

// One change of the user interface for the launch commands of a computer.
proto::v1::LaunchCommandEdit edit_launch_commands_record(std::string device_id, UiLaunchEdit edit);

// The command line a launch command starts, as shown to the user: the
// environment entries first (a hidden value as four bullets), then the
// quoted words.
std::string launch_command_line(const UiHarness& harness, const UiLaunchCommand& command);

}  // namespace tamba::ffi
