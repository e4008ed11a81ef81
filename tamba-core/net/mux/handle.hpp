// The local side of one stream: what transfers, voice and forwards hold.
// Dropping it releases the stream ("cancelled", "closed" when it had not
// ended).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "tamba-core/net/mux/mux.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"

namespace tamba::core {
namespace mux {

class StreamHandle {
 public:
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) noexcept;
  ~StreamHandle();

  std::uint32_t id() const noexcept { return stream_->id; }
  const std::shared_ptr<MuxStream>& stream() const noexcept { return stream_; }

  // Writes all bytes, waiting for credit; fails with the stream's end.
  rt::Task<tamba::Result<void, StreamError>> write(Bytes bytes);
  // Half-closes the sending side; fails with the end when it already ended.
  tamba::Result<void, StreamError> finish();
  // The reader took `count` bytes; may grant the peer more credit.
  void consumed(std::uint64_t count);
  // Ends the stream once everything sent is acknowledged.
  void close(StreamEnd end);
  // Waits for the accept and returns its payload, or the end as an error.
  rt::Task<tamba::Result<Bytes, StreamError>> open_result();
  // Reads until the end: its payload, or its (code, text) as an error.
  // Data read on the way is counted as consumed.
  rt::Task<tamba::Result<Bytes, StreamError>> result();
  // The next item; ("disconnected", "the link closed") once the channel
  // closes without an end.
  rt::Task<StreamItem> recv();
  // The next item if one is there, without waiting.
  std::optional<StreamItem> try_recv();
  // Drops the stream now (the destructor does the same).
  void release();

 private:
  friend class Mux;
  StreamHandle(std::shared_ptr<Mux> mux, std::shared_ptr<MuxStream> stream,
               rt::Receiver<StreamItem> reader)
      : mux_(std::move(mux)), stream_(std::move(stream)), reader_(std::move(reader)) {}

  std::shared_ptr<Mux> mux_;
  std::shared_ptr<MuxStream> stream_;
  rt::Receiver<StreamItem> reader_;
  std::deque<StreamItem> early_;  // read while waiting for the accept
};

}  // namespace mux
}  // namespace tamba::core
