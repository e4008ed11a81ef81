// Signed unpair notices: a device proves that it, and no one else, asks a
// peer to forget the pairing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tamba-crypto/lib.hpp"

namespace tamba::core {
namespace secure {

inline constexpr std::string_view kUnpairLabel = "quorlet/unpair/v1|";

// Base64 (standard alphabet, padded) of the signature over
// "quorlet/unpair/v1|" + own device id + "|" + peer text + "|" + number.
std::string unpair_proof(const crypto::DeviceIdentity& identity, std::string_view peer_text,
                         std::uint64_t number);

// True only when `number` is above `last_number` and the signature text is a
// valid signature by the peer over its own device id, `text` and `number`.
bool unpair_notice_valid(const crypto::PeerKeys& peer_keys, std::string_view text,
                         std::uint64_t number, std::string_view signature_text,
                         std::uint64_t last_number);

}  // namespace secure
}  // namespace tamba::core
