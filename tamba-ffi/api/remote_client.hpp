// The remote environment over a running client's handle.
#pragma once

#include <functional>

#include "tamba-core/engine/client/handle.hpp"
#include "tamba-ffi/api/remote_env.hpp"

namespace tamba::ffi {

// The forward table whose changes go out as the forwards event.
std::shared_ptr<core::forward::ForwardTable> forward_table_new(
    std::function<void(UiCoreEvent)> publish);

RemoteEnv remote_env_of_client(core::client::ClientHandle client, core::rt::Executor executor,
                               std::function<void(UiCoreEvent)> publish);

}  // namespace tamba::ffi
