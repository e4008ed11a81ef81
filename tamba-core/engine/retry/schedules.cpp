/*
 * Keeps per-computer times in two maps: upgrades, whose wait grows with each arming up to a cap,
 * and reconnections, with a fixed spacing. For upgrades, asking (convo_seen_at_least) and arming
 * (convo_session_by_id) are separate calls; convo_newer_than does both at once.
 */
#include "tamba-core/engine/retry/schedules.hpp"

namespace tamba::core::retry {

std::chrono::seconds upgrade_wait(std::uint64_t attempts) noexcept {
  switch (attempts) {
    case 0:
      return std::chrono::seconds(30);
    case 1:
      return std::chrono::seconds(60);
    case 2:
      return std::chrono::seconds(180);
    default:
      return std::chrono::seconds(300);
  }
}

void convo_session_by_id(UpgradeSchedule& schedule, std::string_view device_id,
                         const rt::Clock& clock) {
  auto it = schedule.entries.find(device_id);
  const std::uint64_t n = it == schedule.entries.end() ? 0 : it->second.attempts;
  // Armed at 0 s, a new computer is due at 30 s with attempts 1; armed again at 30 s, it is due at
  // 90 s.
  const UpgradeAttempt next{clock.now() + upgrade_wait(n), n + 1};
  if (it == schedule.entries.end()) {
    schedule.entries.emplace(std::string(device_id), next);
  } else {
    it->second = next;
  }
}

bool convo_seen_at_least(const UpgradeSchedule& schedule, std::string_view device_id,
                         rt::Clock::TimePoint now) {
  auto it = schedule.entries.find(device_id);
  return it == schedule.entries.end() || now >= it->second.next;
}

bool convo_newer_than(ReconnectGate& gate, std::string_view device_id, rt::Clock::TimePoint now) {
  auto it = gate.next_allowed.find(device_id);
  // A refusal leaves the stored time alone, so asking often does not push it back.
  if (it != gate.next_allowed.end() && it->second > now) return false;
  if (it == gate.next_allowed.end()) {
    gate.next_allowed.emplace(std::string(device_id), now + kReconnectSpacing);
  } else {
    it->second = now + kReconnectSpacing;
  }
  return true;
}

}  // namespace tamba::core::retry
