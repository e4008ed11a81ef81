#include "tamba-ffi/core/convert.hpp"

namespace tamba::ffi {

std::optional<UiCoreEvent> core_event_to_api(core::client::ClientEvent event) {
  (void)event;
  return std::nullopt;
}

}  // namespace tamba::ffi
