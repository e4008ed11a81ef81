// Starting, listing and stopping port forwards: the entry points the API
// calls. A forward listens on loopback only, at the computer's port number
// when it is free (an exact forward insists on it) and otherwise at any
// free port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamba-core/session/forward/proxy.hpp"

namespace tamba::core::forward {

// Checks the port and the computer's `tunnel` feature, binds the listeners
// on 127.0.0.1 (and ::1 at the same port when it can be had), enters the
// forward and starts its listener tasks on `ex`. A forward that already
// stands for (device, port) is given back as it is. A web forward carries
// the entry key of the door; an exact one carries none.
rt::Task<Result<ForwardInfo, calls::RemoteError>> forward_start(ForwardEnv env, rt::Executor ex,
                                                                std::string device_id,
                                                                std::uint16_t remote_port,
                                                                bool exact);

// The list shown to the app, sorted by device id in byte order, then port.
inline std::vector<ForwardInfo> remote_forwards_list(const ForwardTable& table) {
  return table.snapshot();
}
// Nothing happens for a forward that does not exist.
void remote_forward_stop(ForwardTable& table, const std::string& device_id,
                         std::uint16_t remote_port);
// Every forward of a computer that is no longer paired.
void remote_forwards_stop_device(ForwardTable& table, const std::string& device_id);

}  // namespace tamba::core::forward
