// The computer's end of a live link for benchmarks, from the library's own
// secure channel and link decisions: it receives as the link does (the
// link's reader and opener, `LinkReader`), acknowledges what arrives and
// answers pings, but seals on a thread of its own beside the socket's
// writer, so that the computer is never the slower end of a transfer (its
// small replies, when nothing waits before them, are sealed in place). It
// has no pacer: it sends everything at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::bench {

class PeerLink {
 public:
  using Handler = std::function<void(const core::Envelope&)>;

  // `io` runs the socket's reads and writes, the opening and the loop.
  PeerLink(core::secure::SecureChannel channel, core::rt::Runtime& io);
  ~PeerLink();

  // Every envelope other than the link's own, one at a time.
  void start(Handler handler);
  // From any thread; sealed and written in order.
  void send(core::Envelope envelope);
  // Blocks until the device ended the stream (or a read failed).
  void wait_read_end();

 private:
  using Batch = std::unique_ptr<core::secure::SealedBatch>;
  // The loop's own small replies (acknowledgements, stream credits, pongs):
  // sealed and handed to the writer here when nothing is queued or in
  // flight before them, so the sealer thread is not woken for each.
  void send_small(core::Envelope envelope);
  Batch take_batch();  // with mu_ held
  void seal_loop();
  core::rt::Task<> receive_loop();
  core::rt::Task<> write_loop(core::rt::Receiver<Batch> batches);

  core::rt::Runtime& io_;
  core::secure::SecureSender sender_;
  std::optional<core::secure::SecureReceiver> receiver_;  // until start
  std::optional<core::link::LinkReader> reader_;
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
  core::rt::JoinHandle<void> loop_, writer_;
};

}  // namespace tamba::bench
