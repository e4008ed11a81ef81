// Client events into the items of the core_events stream.
#pragma once

#include <optional>

#include "tamba-core/client/msg.hpp"
#include "tamba-ffi/records/core_events.hpp"

namespace tamba::ffi {

// One client event as its API event; none for the engine's internal
// reports that never reach the user interface.
std::optional<UiCoreEvent> core_event_to_api(core::client::ClientEvent event);

}  // namespace tamba::ffi
