// Sealed blobs of the conversation cache: a fresh 12-byte nonce, then the
// ChaCha20-Poly1305 ciphertext with its tag, bound to a text naming the
// blob's place (computer, session, block start), so a blob moved to another
// row does not open. Blocks are compressed before sealing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-crypto/secret.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::convo {

inline constexpr std::size_t kConvoNonceSize = 12;
inline constexpr std::size_t kConvoTagSize = 16;
// A block's content may not unpack beyond this.
inline constexpr std::size_t kConvoBlockMaxRaw = 64u << 20;
inline constexpr int kConvoZstdLevel = 3;

std::string convo_info_ad(std::string_view device_id, std::string_view session_id);
std::string convo_block_ad(std::string_view device_id, std::string_view session_id,
                           std::uint64_t first);

// Nonce and ciphertext; every call draws a new nonce.
std::vector<std::uint8_t> convo_info_seal(const crypto::Secret32& key, std::string_view ad,
                                          std::span<const std::uint8_t> plaintext);
// Nothing for a short blob or a failed authentication.
std::optional<std::vector<std::uint8_t>> convo_unseal(const crypto::Secret32& key,
                                                      std::string_view ad,
                                                      std::span<const std::uint8_t> blob);

// The sealed data of one block: the events length-prefixed one after the
// other, compressed (an empty buffer when compression fails), sealed.
std::vector<std::uint8_t> convo_block_seal(const crypto::Secret32& key, std::string_view device_id,
                                           std::string_view session_id,
                                           std::span<const proto::v1::AgentEvent* const> events);
// The events of a block; none when it does not open or unpack, those read
// before a damaged one when decoding stops early.
std::vector<proto::v1::AgentEvent> convo_block_open(const crypto::Secret32& key,
                                                    std::string_view device_id,
                                                    std::string_view session_id,
                                                    std::uint64_t first,
                                                    std::span<const std::uint8_t> blob);

// The frame's content when it fits in `cap` bytes, else nothing.
std::optional<std::vector<std::uint8_t>> zstd_unpack_capped(std::span<const std::uint8_t> frame,
                                                            std::size_t cap);

}  // namespace tamba::core::convo
