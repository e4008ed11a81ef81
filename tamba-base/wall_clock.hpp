// The wall clock in the milliseconds that stored rows and records carry.
#pragma once

#include <chrono>
#include <cstdint>

namespace tamba {

// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

}  // namespace tamba
