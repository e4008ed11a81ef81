// A QUIC link as the link layer sees it: the two halves of one
// bidirectional stream joined into a length-framed frame transport that also
// owns the connection, so the connection lives as long as the transport.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tamba-core/net/p2p/layer.hpp"
#include "tamba-core/net/secure/frames.hpp"

namespace tamba::core::p2p {

struct AcceptedLink {
  std::shared_ptr<Connection> connection;
  rt::WatchReceiver<std::vector<PathInfo>> paths;
  std::string remote_id;
  std::unique_ptr<secure::FrameTransport> transport;
};

AcceptedLink p2p_link_record(std::shared_ptr<Connection> connection, BiStream stream);

}  // namespace tamba::core::p2p
