// The remote environment over a running client's handle.
#pragma once

#include <functional>

#include "tamba-core/client/handle.hpp"
#include "tamba-ffi/api/remote_env.hpp"

namespace tamba::ffi {

RemoteEnv remote_env_of_client(core::client::ClientHandle client, rt::Executor executor,
                               std::function<void(UiCoreEvent)> publish);

}  // namespace tamba::ffi
