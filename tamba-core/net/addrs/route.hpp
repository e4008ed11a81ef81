// The words that name how a link's bytes travel, as the store, the peers
// and the user interface read them.
#pragma once

#include <string_view>

namespace tamba::core::addrs::route {

inline constexpr std::string_view kLocal = "local";    // the local daemon
inline constexpr std::string_view kLan = "lan";        // a private or link-local address
inline constexpr std::string_view kDirect = "direct";  // a public address
inline constexpr std::string_view kRelay = "relay";    // through a relay node

}  // namespace tamba::core::addrs::route
