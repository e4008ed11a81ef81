// What a computer says on its link's own stream that only needs telling:
// the answers to spawns and restores, its spawn options, the progress of
// its update, its errors and the answers to wake requests. None of it
// changes the engine's state.
#pragma once

#include <optional>
#include <string>

#include "tamba-core/engine/client/events.hpp"

namespace tamba::core::client {

struct Notice {
  bool taken = false;                // the body was one of these
  std::optional<ClientEvent> event;  // what to report
};

// A stream-0 body of the computer `device_id`; the device id names the
// computer in every event, whatever the message itself carries.
Notice notice_in(const std::string& device_id, const Envelope& env);

}  // namespace tamba::core::client
