// The computer's end of file transfers for benchmarks, built from our own
// secure channel and live link so that the device side is measured against
// a peer faster than it: "fs.read" sends a file of its folder within the
// device's credit, then FIN and, once all is acknowledged, an empty
// StreamEnd; "fs.write" stores the bytes that arrive under the folder and
// ends with the stored file's FsEntry. Credit for uploads follows the
// multiplexer's own receiving rule (a quarter of the window consumed, the
// window doubled while the sender is blocked, up to 4 MiB). File data is
// sealed where it lies in the mapped file, and arriving bytes are written
// by a thread of their own, so the link only seals, opens and moves frames.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tamba-core/net/mux/stream.hpp"

namespace tamba::bench {

class FilePeer {
 public:
  using Send = std::function<void(core::Envelope)>;
  // `send` hands an envelope to the link, in order.
  FilePeer(std::filesystem::path root, Send send);
  ~FilePeer();

  // Every envelope the link hands on, on the link's strand.
  void on(const core::Envelope& envelope);

 private:
  struct Mapped;  // a file being read, mapped whole
  struct Stream {
    std::uint32_t id = 0;
    // fs.read
    std::shared_ptr<const Mapped> file;
    std::uint64_t size = 0;
    std::uint64_t send_limit = 0;
    std::uint64_t send_offset = 0;
    std::uint64_t acked = 0;
    bool fin_sent = false, fin_acked = false;
    // fs.write
    int fd = -1;
    std::filesystem::path target;
    std::uint64_t received = 0, credited = 0, grant = 0, window = 0;
  };

  void open_read(std::uint32_t id, const tamba::proto::v1::Open& open);
  void open_write(std::uint32_t id, const tamba::proto::v1::Open& open);
  void on_data(Stream& s, const core::StreamData& data);
  void on_credit(Stream& s, const tamba::proto::v1::StreamCredit& credit);
  void pump(Stream& s);
  void refuse(std::uint32_t id, std::string code, std::string text);
  void send_control(std::uint32_t id, core::Envelope envelope);
  void drop(std::uint32_t id);

  // Arriving bytes for the writer thread; a job with `end` closes the file
  // and sends the stream's end with the stored file's entry.
  struct WriteJob {
    int fd = -1;
    tamba::proto::Bytes data;
    std::uint32_t end = 0;
    std::filesystem::path target;
  };
  void queue(WriteJob job);
  void write_loop();

  std::filesystem::path root_;
  Send send_;
  std::map<std::uint32_t, Stream> streams_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WriteJob> jobs_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tamba::bench
