// The messages of sessions: the session commands, the views and the live
// sessions they drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::client {

struct KeyEvent {
  std::string key;  // "Enter", "a", "ArrowUp", ...
  std::uint32_t mods = 0;
  std::string text{};                        // UTF-8 the key produces
  std::optional<std::uint32_t> codepoint{};  // unshifted; a scalar value other than 0
  std::uint8_t action{};                     // 0 press, 1 repeat, 2 release
};

namespace msg {
// clang-format off
struct WatchSessions { std::uint32_t mode = 0; };
struct OpenSession { std::string device_id; std::string session_id; std::uint32_t size_mode = 2; std::uint32_t session = 0; std::uint16_t cols = 80; std::uint16_t rows = 24; bool want_control = false; bool agent_only = false; };
struct SendInput { std::string bytes; std::uint32_t session = 0; };
struct SendKey { KeyEvent key; std::uint32_t session = 0; std::uint32_t repeat = 0; };
struct SendText { std::string text; std::uint32_t session = 0; bool submit = false; };
struct ResizeSession { std::uint32_t session = 0; std::uint16_t cols = 0; std::uint16_t rows = 0; };
struct SetControl { std::uint32_t session = 0; bool take = false; bool polite = false; };
struct HandBackControl { std::uint32_t session = 0; };
struct SetSizeMode { std::uint32_t mode = 0; std::uint32_t session = 0; };
struct ScrollSession { std::uint32_t session = 0; std::int32_t scroll = 0; };
struct RedrawSession { std::uint32_t session = 0; };
struct CloseSession { std::uint32_t session = 0; };
struct AgentAction { proto::v1::AgentAction action; std::uint64_t request_id = 0; std::uint32_t session = 0; };
struct ResendState {};
struct SpawnTerminal { std::string device_id; proto::v1::Spawn request; };
struct RestoreSessions { std::string device_id; std::vector<std::string> session_ids; bool flag = false; };
struct EndSession { std::string device_id; std::string session_id; };
struct SetSessionNote { std::string device_id; std::string session_id; std::string note; };
struct SpawnOptions { std::string device_id; };
struct EditLaunchCommands { std::string device_id; proto::v1::LaunchCommandEdit edit; };
struct InsertPaths { std::vector<std::string> paths; std::uint32_t session = 0; };
struct SendImages { std::uint32_t session = 0; std::string prompt; std::vector<std::string> files; bool flag = false; std::uint64_t request_id = 0; std::string replaces; };
// clang-format on
}  // namespace msg

}  // namespace tamba::core::client
