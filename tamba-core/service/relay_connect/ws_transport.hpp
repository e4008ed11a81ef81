// Frames over a relay WebSocket: one binary message per frame. The stream
// is touched only on a strand of its own, by a reader task that hands
// frames over a channel and by one task per write, so the link's receive
// loop and its paced sender, each on its own strand, can use it at once.
#pragma once

#include <memory>

#include "tamba-core/net/proxy/proxy.hpp"
#include "tamba-core/net/secure/frames.hpp"

namespace tamba::core::relay_connect {

std::unique_ptr<secure::FrameTransport> ws_frame_transport(proxy::WsConnection ws);

}  // namespace tamba::core::relay_connect
