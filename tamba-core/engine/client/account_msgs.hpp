// The messages of the account, the hub link and waking computers.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "tamba-core/engine/client/link_msgs.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::client {

namespace msg {
// clang-format off
struct WakeComputer { std::string device_id; };
struct SetPushToken { std::string provider; std::string token; };
struct Account { std::any op; };       // an account operation (the account layer's record)
struct AccountDone { std::any result; std::uint64_t owner = 0; };  // the owner that started it; 0: the current one
struct SyncGranted { store::PeerRow computer; std::string name; std::string device_id; std::shared_ptr<NewLink> link; };
struct SyncEnded { std::string device_id; std::string text; };
struct HubIdentity { std::string device_id; std::string device_name; };
struct HubPeerList { proto::v1::PeerList list; };
struct HubMessage { std::string device_id; proto::v1::Envelope envelope; };
struct HubLost {};
// clang-format on
}  // namespace msg

}  // namespace tamba::core::client
