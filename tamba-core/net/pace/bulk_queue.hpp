// Large replies waiting to be cut into bulk pieces. Streams take turns
// round-robin; each message being cut holds one of 256 slot bytes, so the
// receiver can reassemble interleaved messages.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tamba-core/net/secure/channel.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core {
namespace pace {

// Its bytes stay where the queue keeps the message (the envelope's own
// large byte runs among them, never copied), valid until the next take;
// those in the envelope's runs (`runs`) live as long as `owner` does.
struct BulkPiece {
  secure::RunsEncoding::Parts parts;
  std::size_t count = 0;              // parts in use
  std::size_t size = 0;               // bytes over them
  std::uint32_t runs = 0;             // bit i: part i lies in the envelope's own runs
  std::shared_ptr<const void> owner;  // the envelope
  std::uint8_t slot = 0;
  bool more = false;  // more pieces of the same message follow

  std::span<const secure::noise::ByteSpan> bytes() const noexcept { return {parts.data(), count}; }
};

struct BulkQueue {
  struct Cutting {
    std::shared_ptr<const tamba::proto::v1::Envelope> envelope;
    std::unique_ptr<secure::RunsEncoding> encoding;
    std::size_t offset = 0;  // of the next piece
    std::uint8_t slot = 0;
  };

  std::deque<std::uint32_t> turns;
  std::vector<std::uint8_t> free_slots;  // a stack; the top is the back
  std::unordered_map<std::uint32_t, std::deque<tamba::proto::v1::Envelope>> waiting;
  std::unordered_map<std::uint32_t, Cutting> sending;
  std::optional<Cutting> finished;  // the message whose last piece was taken last
  std::vector<std::unique_ptr<secure::RunsEncoding>>
      spare;  // encodings of earlier ones, for the next

  bool empty() const noexcept { return turns.empty(); }
};

BulkQueue bulk_queue_new();
void bulk_queue_push(BulkQueue& q, tamba::proto::v1::Envelope envelope);
// The next piece of at most `max_len` bytes, or none when every stream
// with work waits for a slot.
std::optional<BulkPiece> bulk_queue_take_piece(BulkQueue& q, std::size_t max_len);

}  // namespace pace
}  // namespace tamba::core
