/*
 * Works out the edition of the running process from its executable path and signs of a desktop,
 * and reads the test-device switch. edition_detect gathers the facts from the system, then hands
 * them to graphical_desktop and edition_for, which decide from their arguments alone.
 */
#include "tamba-core/net/secure/edition.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tamba::core {
namespace secure {

namespace {

// Unset and empty variables look the same to callers. The view points into the environment itself,
// so it must not outlive a change to that variable.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool folder_exists(const char* path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

bool graphical_desktop(const DesktopFacts& facts) {
  return !facts.display.empty() || !facts.wayland.empty() || facts.session_folder;
}

std::string edition_for(std::optional<std::string_view> executable_path, bool graphical) {
  if (!executable_path) return "";
  const std::string_view path = *executable_path;
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last path component is compared: "/opt/quorlet/run" is not "app".
  if (path.find(".app/Contents/") != std::string_view::npos || file == "quorlet") return "app";
  return graphical ? "cli" : "server";
}

std::string edition_detect() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const DesktopFacts facts{
      env("DISPLAY"), env("WAYLAND_DISPLAY"),
      folder_exists("/usr/share/xsessions") || folder_exists("/usr/share/wayland-sessions")};
  return edition_for(exe.string(), graphical_desktop(facts));
}

bool test_device_flag() {
  const std::string_view value = env("QUORLET_TEST_DEVICE");
  return !value.empty() && value != "0";
}

}  // namespace secure
}  // namespace tamba::core
