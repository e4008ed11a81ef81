// The computer's end of a live link for benchmarks, from the library's own
// secure channel and link decisions: it acknowledges what arrives and
// answers pings as a link does, but seals on a thread of its own while one
// strand reads and writes the socket, so that the computer is never the
// slower end of a transfer. It has no pacer: it sends everything at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::bench {

class PeerLink {
 public:
  using Handler = std::function<void(const core::Envelope&)>;

  // `io` runs the socket's reads and writes; it must have one worker.
  PeerLink(core::secure::SecureChannel channel, core::rt::Runtime& io);
  ~PeerLink();

  // Every envelope other than the link's own, on the reading strand.
  void start(Handler handler);
  // From any thread; sealed and written in order.
  void send(core::Envelope envelope);
  // Blocks until the device ended the stream (or a read failed).
  void wait_read_end();

 private:
  using Batch = std::unique_ptr<core::secure::SealedBatch>;
  void seal_loop();
  core::rt::Task<> read_loop();
  core::rt::Task<> write_loop(core::rt::Receiver<Batch> batches);
  core::rt::Task<> ack_loop();

  core::rt::Runtime& io_;
  core::secure::SecureSender sender_;
  core::secure::SecureReceiver receiver_;
  core::link::LinkCore core_;
  Handler handler_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Envelope> queue_;
  std::vector<Batch> spare_;  // written batches, back for sealing
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
  core::rt::Sender<Batch> to_writer_;
  core::rt::Receiver<Batch> writer_input_;

  std::thread sealer_;
  core::rt::JoinHandle<void> reader_, writer_, acks_;
};

}  // namespace tamba::bench
