// The Crockford base32 form of a number, as link codes show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamba::core::server {

using u128 = unsigned __int128;

inline constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// One character per 5-bit group, from group end-1 down to first.
std::string crockford_text(u128 value, std::int32_t first, std::int32_t end);

}  // namespace tamba::core::server
