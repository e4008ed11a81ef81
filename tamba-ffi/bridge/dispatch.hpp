// The two dispatch paths behind the exported entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tamba-ffi/bridge/platform.h"

namespace tamba::ffi::bridge {

// Runs one synchronous operation; takes ownership of the buffer.
BridgeSyncReply dispatch_sync(std::int32_t id, std::uint8_t* data, std::int32_t capacity,
                              std::int32_t length) noexcept;

// Starts one pool operation or future; takes ownership of the buffer. The
// reply is posted to `port`.
void dispatch_primary(std::int32_t id, std::int64_t port, std::uint8_t* data, std::int32_t capacity,
                      std::int32_t length) noexcept;

// Reads an operation's arguments exactly as a call would, without running
// anything; the failure text when they do not read, nothing when they do.
std::optional<std::string> check_arguments(std::int32_t id, const std::uint8_t* data,
                                           std::size_t size);

}  // namespace tamba::ffi::bridge
