// The HTTP statuses that callers read a meaning into.
#pragma once

#include <cstdint>

namespace tamba::http_status {

inline constexpr std::uint16_t kUnauthorized = 401;
inline constexpr std::uint16_t kForbidden = 403;
inline constexpr std::uint16_t kNotFound = 404;
inline constexpr std::uint16_t kMethodNotAllowed = 405;
inline constexpr std::uint16_t kPayloadTooLarge = 413;
inline constexpr std::uint16_t kTooManyRequests = 429;

}  // namespace tamba::http_status
