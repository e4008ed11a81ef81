// The answering side's verdict in a handshake result's `status`.
#pragma once

#include <cstdint>

namespace tamba::core::dial::handshake_status {

inline constexpr std::int32_t kAccepted = 1;
inline constexpr std::int32_t kNotPaired = 2;
inline constexpr std::int32_t kPaused = 3;
inline constexpr std::int32_t kWaitingApproval = 4;  // keep waiting for the verdict
inline constexpr std::int32_t kDeclined = 5;         // message "wrong": a wrong pairing code
inline constexpr std::int32_t kExpired = 6;

}  // namespace tamba::core::dial::handshake_status
