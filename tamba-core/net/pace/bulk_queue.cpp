#include "tamba-core/net/pace/bulk_queue.hpp"

#include <algorithm>
#include <limits>

namespace tamba::core {
namespace pace {

using secure::RunsEncoding;

BulkQueue bulk_queue_new() {
  BulkQueue q;
  q.free_slots.reserve(256);
  for (int s = 0; s < 256; ++s) q.free_slots.push_back(static_cast<std::uint8_t>(s));
  return q;
}

void bulk_queue_push(BulkQueue& q, tamba::proto::v1::Envelope envelope) {
  const std::uint32_t id = envelope.stream;
  auto& waiting = q.waiting[id];
  const bool idle = waiting.empty() && !q.sending.contains(id);
  waiting.push_back(std::move(envelope));
  if (idle) q.turns.push_back(id);
}

namespace {

constexpr std::size_t kSpareBuffers = 8;
constexpr std::size_t kSpareCapacity = 1048576;

// The message finished last, whose piece has been sent by now, lets go of
// its envelope; its encoding is kept for a later message unless it is large.
void keep_finished(BulkQueue& q) {
  if (!q.finished) return;
  auto& enc = q.finished->encoding;
  if (enc && enc->capacity() <= kSpareCapacity && q.spare.size() < kSpareBuffers)
    q.spare.push_back(std::move(enc));
  q.finished.reset();
}

// An encoding for the next message.
std::unique_ptr<RunsEncoding> spare_encoding(BulkQueue& q) {
  keep_finished(q);
  if (q.spare.empty()) return std::make_unique<RunsEncoding>();
  auto e = std::move(q.spare.back());
  q.spare.pop_back();
  return e;
}

}  // namespace

std::optional<BulkPiece> bulk_queue_take_piece(BulkQueue& q, std::size_t max_len) {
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
      cut.envelope = std::make_shared<const tamba::proto::v1::Envelope>(std::move(waiting.front()));
      waiting.pop_front();
      cut.encoding = spare_encoding(q);
      // No size limit here: the receiver refuses what it cannot take.
      (void)cut.encoding->encode(*cut.envelope, std::numeric_limits<std::size_t>::max());
      it = q.sending.emplace(id, std::move(cut)).first;
    }
    auto& cut = it->second;
    const std::size_t n = std::min(max_len, cut.encoding->size() - cut.offset);
    BulkPiece piece;
    piece.slot = cut.slot;
    piece.count = cut.encoding->parts(cut.offset, n, piece.parts.data(), &piece.runs);
    piece.owner = cut.envelope;
    piece.size = n;
    cut.offset += n;
    piece.more = cut.offset < cut.encoding->size();
    if (!piece.more) {
      q.free_slots.push_back(cut.slot);
      keep_finished(q);
      q.finished = std::move(cut);  // the piece still points into it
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

}  // namespace pace
}  // namespace tamba::core
