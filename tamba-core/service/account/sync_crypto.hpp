// The cryptography of the account's shared secret, the sync key, and of what
// travels with it: link secrets and codes, key-request commitments, sealed
// grants, the device's own stored copy, vouchers, the sync blob, the sync
// authorisation value and signed device names. Plain functions over bytes;
// nothing here touches settings or the network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/service/service_records/records.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::account {

using LinkSecret = std::array<std::uint8_t, 10>;
using crypto::DeviceIdentity;
using crypto::Digest;
using crypto::PeerKeys;
using crypto::Secret32;

inline constexpr std::string_view kSyncKeyLabel = "quorlet/sync-key/v1";
inline constexpr std::string_view kSyncGrantLabel = "quorlet/sync-grant/v1|";
inline constexpr std::string_view kLinkLabel = "quorlet/link/v1";
inline constexpr std::string_view kSyncAuthLabel = "quorlet/sync-auth/v1";
inline constexpr std::string_view kSyncBlobLabel = "quorlet/sync-blob/v1";
inline constexpr std::string_view kVoucherLabel = "quorlet/voucher/v1|";
inline constexpr std::string_view kDeviceNameLabel = "quorlet/device-name/v1|";
inline constexpr std::string_view kLinkUrlPrefix = "quorlet://link?c=";
inline constexpr std::int64_t kVoucherLifetimeMs = 604'800'000;

LinkSecret link_secret_new();
std::string link_code_encode(const LinkSecret& secret);
std::optional<LinkSecret> link_code_parse(std::string_view text);

Digest sync_label_hash(const LinkSecret& secret, const PeerKeys& requester);
Digest sync_auth_derive(const Secret32& sync_key);

std::string sync_key_seal(const DeviceIdentity& identity, const Secret32& sync_key);
std::optional<Secret32> sync_key_check(const DeviceIdentity& identity, std::string_view stored);

// Fails only for a receiving key that no one could be sealed to safely.
tamba::Result<std::string> sync_grant_seal(const DeviceIdentity& identity, const PeerKeys& receiver,
                                           const proto::v1::SyncGrant& grant);
tamba::Result<proto::v1::SyncGrant> sync_grant_open(const DeviceIdentity& identity,
                                                    std::string_view sender_id,
                                                    std::string_view sealed_text);

proto::v1::Voucher sync_voucher_make(const DeviceIdentity& identity, std::string_view computer_id,
                                     const PeerKeys& device, std::string_view device_name,
                                     std::int64_t now_ms);
std::vector<std::uint8_t> voucher_signed_bytes(const proto::v1::Voucher& voucher);

std::vector<std::uint8_t> sync_blob_encrypt(const Secret32& sync_key,
                                            const service_records::SyncData& data);
tamba::Result<service_records::SyncData> sync_blob_decrypt(const Secret32& sync_key,
                                                           std::span<const std::uint8_t> blob);

service_records::DeviceName sign_device_name(const DeviceIdentity& identity, std::string_view name,
                                             std::int64_t at_ms);
bool verify_device_name(const service_records::DeviceName& entry, std::int64_t now_ms);

}  // namespace tamba::core::account
