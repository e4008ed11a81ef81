// The computer's end of file transfers for benchmarks, built from our own
// secure channel and live link so that the device side is measured against
// a peer faster than it: "fs.read" sends a file of its folder within the
// device's credit, then FIN and, once all is acknowledged, an empty
// StreamEnd; "fs.write" stores the bytes that arrive under the folder and
// ends with the stored file's FsEntry. Credit for uploads follows the
// multiplexer's own receiving rule (a quarter of the window consumed, the
// window doubled while the sender is blocked, up to 4 MiB).
#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "tamba-core/link/receive.hpp"
#include "tamba-core/mux/stream.hpp"
#include "tamba-core/rt/rt.hpp"

namespace tamba::bench {

class FilePeer {
 public:
  FilePeer(std::filesystem::path root, core::LinkSenders senders)
      : root_(std::move(root)), senders_(std::move(senders)) {}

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

  std::filesystem::path root_;
  core::LinkSenders senders_;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace tamba::bench
