// One hub-backed link: the envelopes the actor queues for a computer of
// the local daemon go to the hub with the computer's device id; a Ping is
// answered here, since the daemon's side needs none.
#pragma once

#include "tamba-core/engine/client/ports.hpp"

namespace tamba::core::client {

// Ends when the link's queue closes (the entry dropped the link).
rt::Task<> client_hub_bind(std::string device_id, std::uint64_t epoch, rt::Receiver<Envelope> queue,
                           rt::BoundedSender<client_hub::HubRequest> hub, ActorSender actor);

std::vector<std::string> client_hub_features(std::vector<std::string> features);

}  // namespace tamba::core::client
