// The name this computer goes by when nobody has named it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tamba::core::device_name {

// /etc/hostname, else the output of `hostname` without trailing ".local",
// else "computer".
std::string default_device_name();

namespace detail {
// The choice over its two sources, for tests.
std::string pick_device_name(const std::optional<std::string>& hostname_file,
                             const std::function<std::optional<std::string>()>& run_hostname);
}  // namespace detail

}  // namespace tamba::core::device_name
