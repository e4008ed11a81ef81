// Large replies waiting to be cut into bulk pieces. Streams take turns
// round-robin; each message being cut holds one of 256 slot bytes, so the
// receiver can reassemble interleaved messages.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core {

// Its bytes stay where the queue keeps the message, valid until the next
// take.
struct BulkPiece {
  std::span<const std::uint8_t> bytes;
  std::uint8_t slot = 0;
  bool more = false;  // more pieces of the same message follow
};

struct BulkQueue {
  struct Cutting {
    std::vector<std::uint8_t> bytes;  // the encoded message
    std::size_t offset = 0;           // of the next piece
    std::uint8_t slot = 0;
  };

  std::deque<std::uint32_t> turns;
  std::vector<std::uint8_t> free_slots;  // a stack; the top is the back
  std::unordered_map<std::uint32_t, std::deque<tamba::proto::v1::Envelope>> waiting;
  std::unordered_map<std::uint32_t, Cutting> sending;
  std::vector<std::uint8_t> finished;            // the message whose last piece was taken last
  std::vector<std::vector<std::uint8_t>> spare;  // buffers of earlier ones, for the next

  bool empty() const noexcept { return turns.empty(); }
};

BulkQueue bulk_queue_new();
void bulk_queue_push(BulkQueue& q, tamba::proto::v1::Envelope envelope);
// The next piece of at most `max_len` bytes, or none when every stream
// with work waits for a slot.
std::optional<BulkPiece> bulk_queue_take_piece(BulkQueue& q, std::size_t max_len);

}  // namespace tamba::core
