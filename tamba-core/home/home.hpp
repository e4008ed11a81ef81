// The data home shared with the local daemon, its entries, and the small
// utilities several subsystems use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "tamba-base/error.hpp"

namespace tamba::core {

// QUORLET_HOME as it is (empty gives the empty, relative path), else
// ".quorlet" in the user's home directory, else ".quorlet" here.
std::filesystem::path paths_home();
std::filesystem::path paths_ipc_token();
std::string paths_daemon_socket();
std::filesystem::path paths_daemon_db();
std::filesystem::path paths_log_dir();

// Creates the data home (and missing parents) and leaves it at 0700. The
// home itself is made 0700 from the start, so it is never open wider.
Result<std::filesystem::path> paths_ensure_home();

// First 64 scalar values, then white space trimmed at both ends.
std::string name_clip64(std::string_view name);

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) kept, every other byte as %XX.
std::string percent_encode_component(std::string_view bytes);

// /etc/hostname, else the output of `hostname` without trailing ".local",
// else "computer".
std::string default_device_name();

// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// `d` times a factor drawn uniformly from [0.5, 1.0], both ends included.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds d);

// n random bytes from the operating system's generator, in RFC 4648
// base32 (upper case, no padding): 16 bytes give 26 characters.
std::string random_token(std::size_t n);

// Runs in a spawned child between fork and exec: leaves the app's session
// and process group. Async-signal-safe; always reports success.
bool pre_exec_setsid() noexcept;

// The other host addresses of the address's network, in increasing order:
// no network, broadcast or own address. /0, /31 and /32 give none.
std::vector<boost::asio::ip::address_v4> ipv4_net_hosts(boost::asio::ip::address_v4 addr,
                                                        unsigned prefix);

namespace detail {
// The device-name choice over its two sources, for tests.
std::string pick_device_name(const std::optional<std::string>& hostname_file,
                             const std::function<std::optional<std::string>()>& run_hostname);
// The process-wide thread-local generator behind `jittered`.
double jitter_factor();
}  // namespace detail

}  // namespace tamba::core
