// The pieces of the local daemon handshake that need no socket: the
// challenge proof, the first Hello, constant-time equality and the version
// order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::ipc {

inline constexpr std::string_view kAppVersion = "1.1.27";
inline constexpr std::uint32_t kProtocol = 2;
inline constexpr std::uint32_t kRoleHub = 2;
inline constexpr std::uint32_t kRoleAdmin = 3;
inline constexpr std::string_view kProofLabel = "quorlet/ipc/v2|";
inline constexpr std::string_view kSideServer = "server";
inline constexpr std::string_view kSideClient = "client";

using Proof = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

// HMAC-SHA256 keyed by the token over label, side, the own challenge's
// length (32-bit big-endian), the own challenge and the peer's challenge.
Proof ipc_proof(ByteView key, std::string_view side, ByteView own, ByteView peer);

// A fresh client challenge from the system's secure generator.
std::array<std::uint8_t, 32> ipc_random_bytes();

// Constant time over the whole length; unequal lengths are unequal.
bool ipc_ct_eq(ByteView a, ByteView b) noexcept;

// True when `a` is strictly older than `b`; unreadable texts are never older.
bool ipc_version_cmp(std::string_view a, std::string_view b);

// The first Hello of a connection, on stream 0.
proto::v1::Envelope ipc_hello_build(std::uint32_t role, ByteView challenge,
                                    const std::vector<std::string>& features);

// The token file's bytes, whole, untrimmed.
Result<std::vector<std::uint8_t>> ipc_read_token();

}  // namespace tamba::core::ipc
