// The argument types the user interface sends that are more than a number
// or a text: the enumerations and the records read back from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamba-ffi/bridge/codec.hpp"
#include "tamba-ffi/records/arg_records.hpp"

namespace tamba::ffi::bridge {

// Enumerations are passed on as their tags; only the range is checked.
enum class SessionWatch : std::int32_t {};
enum class UiFsOrder : std::int32_t {};
enum class UiGitGroup : std::int32_t {};
enum class UiListKind : std::int32_t {};

// The argument records live with the other records.
using ffi::UiHarness;
using ffi::UiHarnessMode;
using ffi::UiLaunchCommand;
using ffi::UiLaunchEdit;
using ffi::UiLaunchEnv;
using ffi::UiLaunchPermission;
using ffi::UiNearby;

// The port of a stream sink, before the call is known to be well-formed.
struct SinkPort {
  std::int64_t port = 0;
};

SessionWatch read_session_watch(Reader& r);
UiFsOrder read_fs_order(Reader& r);
UiGitGroup read_git_group(Reader& r);
UiListKind read_list_kind(Reader& r);
UiHarness read_harness(Reader& r);
UiLaunchCommand read_launch_command(Reader& r);
UiLaunchEdit read_launch_edit(Reader& r);
std::vector<UiNearby> read_nearbys(Reader& r);
SinkPort read_sink(Reader& r);

}  // namespace tamba::ffi::bridge
