// A framed connection to the local daemon: Envelope frames both ways over
// the Unix socket, and a readiness source so one task can wait on the
// daemon and its own channels together (rt::select).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-proto/frame/framed.hpp"

namespace tamba::core::ipc {

using Socket = boost::asio::local::stream_protocol::socket;
using FrameResult = Result<std::optional<proto::v1::Envelope>, proto::FrameError>;

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
};

class DaemonConnection {
 public:
  explicit DaemonConnection(Socket socket);
  DaemonConnection(const DaemonConnection&) = delete;
  DaemonConnection& operator=(const DaemonConnection&) = delete;

  // The next frame; none at the end of the stream.
  rt::Task<FrameResult> next();
  // One frame, written out at once.
  rt::Task<Result<void, proto::FrameError>> send(proto::v1::Envelope envelope);

  // The process at the other end, as the kernel saw it connect.
  std::optional<PeerCred> peer_cred() const;

  // For rt::select: ready when a frame (or the end, or an error) can be
  // read without waiting for the daemon.
  struct Readable {
    DaemonConnection* conn;
    bool ready() const;
    rt::Task<> wait_ready() const;
  };
  Readable readable() noexcept { return Readable{this}; }

 private:
  std::unique_ptr<Socket> socket_;
  proto::FramedReader<Socket> reader_;
  proto::FramedWriter<Socket> writer_;
};

}  // namespace tamba::core::ipc
