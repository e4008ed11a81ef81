// Joining a computer of the account with a voucher: a device that was
// granted the sync key holds vouchers for the account's computers, and
// shows one in its greeting to a computer it has never paired with. The
// computer's known address is tried first, then a meeting on a relay node
// that the service names for the purpose "join".
#pragma once

#include <string>

#include "tamba-core/engine/client_account/account_tasks.hpp"
#include "tamba-core/net/secure/handshake.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::client_account {

struct JoinTarget {
  std::string device_id, name;
  crypto::PeerKeys keys;
  std::string last_addr;  // a known direct address, maybe empty
  proto::v1::Voucher voucher;
};

// The greeting of a join: the device's own fields and the encoded voucher.
core::secure::HandshakePayload join_greeting(std::string device_name, std::int32_t device_kind,
                                             const proto::v1::Voucher& voucher);

// Posts one `joined` result: the computer's row (keys from its handshake,
// its name as it gives it) with the link it made, or the failure "Can't
// reach this computer".
rt::Task<> task_connect_and_sync(Client c, crypto::DeviceIdentity identity,
                                 core::secure::HandshakePayload greeting, JoinTarget target,
                                 ResultSender out);

std::string cannot_reach_text();

}  // namespace tamba::core::client_account
