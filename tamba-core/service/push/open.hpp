// Opening a push payload: a computer's signed notification record, sealed to
// this device's key and sent as base64 text through the platform's push
// service. Every check runs in a fixed order and fails with its own text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tamba-base/error.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::push {

inline constexpr std::string_view kPushLabel = "quorlet/push/v1|";

tamba::Result<proto::v1::PushContent> open_push_payload(const crypto::DeviceIdentity& identity,
                                                        std::span<const std::uint8_t> computer_key,
                                                        std::string_view computer_id,
                                                        std::string_view payload);

}  // namespace tamba::core::push
