// What a device announces about itself in its handshake, and the switch
// that marks a test device.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamba::core {
namespace secure {

struct DesktopFacts {
  std::string_view display;     // DISPLAY
  std::string_view wayland;     // WAYLAND_DISPLAY
  bool session_folder = false;  // /usr/share/xsessions or /usr/share/wayland-sessions exists
};

bool graphical_desktop(const DesktopFacts& facts);

// "app" for a bundled application (".app/Contents/" in the path, or the file
// name "quorlet"), else "cli" with a graphical desktop and "server" without;
// empty when the executable's path is unknown.
std::string edition_for(std::optional<std::string_view> executable_path, bool graphical);

// The edition of the running process.
std::string edition_detect();

// QUORLET_TEST_DEVICE set to anything but "" or "0".
bool test_device_flag();

}  // namespace secure
}  // namespace tamba::core
