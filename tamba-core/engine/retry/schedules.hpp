// How often the client engine retries work per paired computer without
// flooding it: attempts to move a working link onto a better path back off
// from 30 s to 300 s, and reconnections start at most once in 20 s. When to
// ask is the engine's choice; these tables only answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core::retry {

struct UpgradeAttempt {
  rt::Clock::TimePoint next;
  std::uint64_t attempts = 0;
};

// Path upgrades, by device id.
struct UpgradeSchedule {
  std::map<std::string, UpgradeAttempt, std::less<>> entries;
};

// Reconnections, by device id: the earliest time the next may start.
struct ReconnectGate {
  std::map<std::string, rt::Clock::TimePoint, std::less<>> next_allowed;
};

inline constexpr std::chrono::seconds kReconnectSpacing{20};

// The wait after the n-th attempt (n from 0): 30 s, 60 s, 180 s, then 300 s.
std::chrono::seconds upgrade_wait(std::uint64_t attempts) noexcept;

// Arms the next upgrade attempt of the computer from the clock's now.
void convo_session_by_id(UpgradeSchedule& schedule, std::string_view device_id,
                         const rt::Clock& clock);
// Whether an upgrade attempt is due: always for a computer never armed.
bool convo_seen_at_least(const UpgradeSchedule& schedule, std::string_view device_id,
                         rt::Clock::TimePoint now);
// Whether a reconnection may start now; a yes holds the gate for 20 s.
bool convo_newer_than(ReconnectGate& gate, std::string_view device_id, rt::Clock::TimePoint now);

}  // namespace tamba::core::retry
