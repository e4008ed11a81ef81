/*
 * Cuts queued messages into pieces so that streams share the link in turn. Pushing stores an
 * envelope under its stream and gives the stream a place in `turns`; taking pops one stream,
 * encodes its next message if none is being cut, and puts the stream back while work is left. A
 * stream is in `turns` at most once, exactly while it has work.
 */
#include "tamba-core/pace/bulk_queue.hpp"

#include <algorithm>

#include "tamba-proto/wire/codec.hpp"

namespace tamba::core {

BulkQueue bulk_queue_new() {
  BulkQueue q;
  q.free_slots.reserve(256);
  for (int s = 0; s < 256; ++s) q.free_slots.push_back(static_cast<std::uint8_t>(s));
  return q;
}

void bulk_queue_push(BulkQueue& q, tamba::proto::v1::Envelope envelope) {
  const std::uint32_t id = envelope.stream;
  auto& waiting = q.waiting[id];
  // A stream with work already has its place in `turns`; a second one would give it two pieces per
  // round.
  const bool idle = waiting.empty() && !q.sending.contains(id);
  waiting.push_back(std::move(envelope));
  if (idle) q.turns.push_back(id);
}

namespace {

constexpr std::size_t kSpareBuffers = 8;
constexpr std::size_t kSpareCapacity = 1048576;

// The buffer of the message finished last, whose piece has been sent by
// now, is kept for a later message unless it is large.
void keep_finished(BulkQueue& q) {
  if (q.finished.capacity() > 0 && q.finished.capacity() <= kSpareCapacity &&
      q.spare.size() < kSpareBuffers)
    q.spare.push_back(std::move(q.finished));
  q.finished = {};
}

// An empty buffer for the next message.
std::vector<std::uint8_t> spare_buffer(BulkQueue& q) {
  keep_finished(q);
  if (q.spare.empty()) return {};
  std::vector<std::uint8_t> b = std::move(q.spare.back());
  q.spare.pop_back();
  b.clear();
  return b;
}

}  // namespace

std::optional<BulkPiece> bulk_queue_take_piece(BulkQueue& q, std::size_t max_len) {
  // Visits each stream at most once, so the loop ends even when all of them wait for a slot. With
  // max_len 1000, a 2500-byte message leaves as 1000, 1000 and 500 bytes, the last with `more`
  // false.
  for (std::size_t visits = q.turns.size(); visits > 0; --visits) {
    const std::uint32_t id = q.turns.front();
    q.turns.pop_front();
    auto it = q.sending.find(id);
    if (it == q.sending.end()) {
      if (q.free_slots.empty()) {
        q.turns.push_back(id);
        continue;
      }
      auto& waiting = q.waiting[id];
      BulkQueue::Cutting cut;
      cut.slot = q.free_slots.back();
      q.free_slots.pop_back();
      cut.bytes = spare_buffer(q);
      tamba::proto::encode_append(waiting.front(), cut.bytes);
      waiting.pop_front();
      it = q.sending.emplace(id, std::move(cut)).first;
    }
    auto& cut = it->second;
    const std::size_t n = std::min(max_len, cut.bytes.size() - cut.offset);
    BulkPiece piece;
    piece.slot = cut.slot;
    piece.bytes = std::span<const std::uint8_t>(cut.bytes).subspan(cut.offset, n);
    cut.offset += n;
    piece.more = cut.offset < cut.bytes.size();
    if (!piece.more) {
      q.free_slots.push_back(cut.slot);
      // Only now is the earlier finished buffer given up; the piece that pointed into it expired
      // with this call.
      keep_finished(q);
      q.finished = std::move(cut.bytes);  // the piece still points into it
      q.sending.erase(it);
    }
    auto w = q.waiting.find(id);
    const bool has_waiting = w != q.waiting.end() && !w->second.empty();
    if (piece.more || has_waiting) {
      q.turns.push_back(id);
    } else if (w != q.waiting.end()) {
      q.waiting.erase(w);
    }
    return piece;
  }
  return std::nullopt;
}

}  // namespace tamba::core
