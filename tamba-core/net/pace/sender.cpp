#include "tamba-core/net/pace/sender.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "tamba-core/net/pace/bulk_queue.hpp"
#include "tamba-core/net/pace/gate.hpp"
#include "tamba-core/runtime/rt/select.hpp"

namespace tamba::core {
namespace pace {

namespace FrameFlags = secure::FrameFlags;
using secure::FrameTransport;
using secure::kBulkPieceMax;
using secure::SealedBatch;
using secure::SecureSender;

namespace {

// A queued message; `open` turns false once every strong sender is gone
// and the queue is drained. ready() without a message means exactly that,
// and nothing can arrive afterwards, so one more look settles it.
std::optional<Envelope> take(rt::Receiver<Envelope>& rx, bool& open) {
  if (auto e = rx.try_recv()) return e;
  if (open && rx.ready()) {
    if (auto e = rx.try_recv()) return e;
    open = false;
  }
  return std::nullopt;
}

// Frames staged while more work was ready at once are written together in
// one gathered socket write, once this much is staged or nothing more is
// ready.
constexpr std::size_t kBatchBytes = 65536;
// While bulk flows alone at full rate a batch may hold this much of it:
// thirty-two pieces, so that sealing them is shared with the helpers (four
// pieces are too few to pay for waking them) and the peer reads whole
// chunks it can share too.
constexpr std::size_t kBulkBatchBytes = 524288;

// Bulk bytes a batch may hold before it goes: one piece, or what the link
// carries in 10 ms where that is more (only at rates where pieces are at
// their largest), up to kBulkBatchBytes. What waits behind a batch being
// written then waits no longer than one piece is meant to cost it.
std::size_t batch_bulk_budget(const Pacer& p, std::size_t piece, PaceInstant now) {
  const double ten_ms = pacer_rate(p, now) * 0.01;
  if (!(ten_ms > static_cast<double>(piece))) return piece;
  return ten_ms >= static_cast<double>(kBulkBatchBytes) ? kBulkBatchBytes
                                                        : static_cast<std::size_t>(ten_ms);
}

// For this long after a keystroke, bulk is written a piece at a time, so
// the next one waits behind no more than one piece. A transfer alone goes
// out in whole batches, which takes fewer writes.
constexpr PaceDuration kByPieceFor = std::chrono::seconds(1);

// Writes the batch sealing ahead, if there is one.
rt::Task<bool> write_ahead(SecureSender& sender, SealedBatch& ahead) {
  if (ahead.empty()) co_return true;
  co_return (co_await ahead.write(sender.transport())).ok();
}

// Commits what is staged, seals it and writes it. By piece, what is staged
// behind its first bulk piece stays staged (the envelopes ahead of that
// piece go without it). Only uncommitted plaintext is ever given back. A
// batch whose sealing is shared is handed to the helpers and becomes the
// one sealing ahead: the batch before it is written meanwhile, and it is
// written itself once the next is committed or nothing more is ready.
rt::Task<bool> write_staged(SecureSender& sender, SealedBatch& staged, SealedBatch& out,
                            SealedBatch& ahead, bool by_piece) {
  std::swap(out, staged);
  if (by_piece) out.give_back_after_piece(staged);
  out.commit(sender);
  const bool sealing = !by_piece && out.seal_ahead();
  if (!co_await write_ahead(sender, ahead)) co_return false;
  if (sealing) {
    std::swap(ahead, out);
    co_return true;
  }
  co_return (co_await out.write(sender.transport())).ok();
}

}  // namespace

std::pair<LinkSenders, LinkInputs> link_inputs_new(std::size_t main_capacity) {
  auto [main_tx, main_rx] = rt::bounded_channel<Envelope>(main_capacity);
  auto [second_tx, second_rx] = rt::unbounded_channel<Envelope>();
  auto [bulk_tx, bulk_rx] = rt::unbounded_channel<Envelope>();
  return {LinkSenders{std::move(main_tx), std::move(second_tx), std::move(bulk_tx)},
          LinkInputs{std::move(main_rx), std::move(second_rx), std::move(bulk_rx)}};
}

bool pace_goes_bulk(const Envelope& envelope) {
  const auto* reply = envelope.body.reply();
  return reply != nullptr && reply->payload.size() > kBulkReplyAbove;
}

rt::Task<> pace_sender_run(SecureSender sender, std::shared_ptr<LinkShared> shared, LinkInputs in,
                           rt::Clock& clock) {
  BulkQueue bulk = bulk_queue_new();
  SealedBatch staged;     // plaintext: no nonces yet, so envelopes may still pass its pieces
  SealedBatch writing;    // committed: sealed and written as it is
  SealedBatch ahead;      // committed: sealing on the helpers, written next
  bool by_piece = false;  // the staged batch goes a bulk piece at a time
  auto woken = shared->wake.subscribe();
  bool main_open = true, second_open = true, bulk_open = true;
  std::size_t bulk_budget = kBatchBytes;  // bulk bytes the staged batch may hold
  PaceInstant by_piece_until = clock.now();
  for (;;) {
    // Decide on plaintext: what the staged batch holds and may take.
    const std::size_t bulk_bytes = staged.bulk_bytes();
    const bool bulk_staged = bulk_bytes > 0;
    // Envelopes alone fill a batch at kBatchBytes; bulk may fill it to its budget.
    const std::size_t cap = bulk_staged ? std::max(kBatchBytes, bulk_budget) : kBatchBytes;
    const bool full = staged.bytes() >= cap || bulk_bytes >= bulk_budget;
    // A full batch takes no more, except envelopes that pass its bulk
    // pieces: an envelope of the main input goes out ahead of every piece
    // not yet committed, so it waits behind none but those being written
    // and, while bulk goes alone in large batches, the batch sealing ahead.
    std::optional<Envelope> env;
    bool urgent = false;  // from the main input
    if (!full || bulk_staged) {
      env = take(in.main, main_open);
      urgent = env.has_value();
      if (!env && main_open) env = take(in.second, second_open);
    }
    if (env) {
      if (pace_goes_bulk(*env)) {
        bulk_queue_push(bulk, std::move(*env));
        continue;
      }
      if (urgent && env->body.has_input()) by_piece_until = clock.now() + kByPieceFor;
      const bool counted = !env->body.has_link_ack();
      if (!staged.stage_envelope(sender, std::move(*env), counted, urgent)) co_return;
      by_piece = clock.now() < by_piece_until;
      if (counted) {
        std::lock_guard lk(shared->mu);
        if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), clock.now()))
          co_return;
      }
      continue;
    }
    if (!main_open) {
      // Whatever is staged is written, then the write side closes.
      while (!staged.empty())
        if (!co_await write_staged(sender, staged, writing, ahead, by_piece)) co_return;
      if (!co_await write_ahead(sender, ahead)) co_return;
      (void)sender.transport().close_write();
      co_return;
    }
    while (auto large = take(in.bulk, bulk_open)) bulk_queue_push(bulk, std::move(*large));

    // A bulk piece when the pacer allows one.
    const PaceInstant now = clock.now();
    PaceInstant next_send = now;
    if (!bulk.empty() && !full) {
      std::optional<std::size_t> limit;
      {
        std::lock_guard lk(shared->mu);
        if (pacer_can_send(shared->pacer, now)) {
          limit = bulk_piece_size(shared->pacer, now);
          // For a while after a keystroke bulk goes a piece at a time, so
          // the next one waits behind no more than one piece.
          bulk_budget =
              now < by_piece_until ? *limit : batch_bulk_budget(shared->pacer, *limit, now);
        }
        next_send = shared->pacer.next_send;
      }
      if (limit) {
        if (auto piece = bulk_queue_take_piece(bulk, *limit)) {
          if (piece->size > kBulkPieceMax) co_return;
          const auto flags =
              std::uint8_t((piece->more ? FrameFlags::kMore : 0) | FrameFlags::kBulk);
          if (!staged.stage_frame_parts(sender, flags, piece->slot, piece->bytes(), piece->runs,
                                        std::move(piece->owner)))
            co_return;
          by_piece = now < by_piece_until;
          std::lock_guard lk(shared->mu);
          if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), now)) co_return;
          continue;
        }
      }
    }

    // Nothing more is ready: what was staged goes out now, from this task
    // (the transport has Nagle off, so there is no separate flush). Sealing
    // here costs less than waking a writer task for it and hearing back.
    if (!staged.empty()) {
      if (!co_await write_staged(sender, staged, writing, ahead, by_piece)) co_return;
      continue;
    }
    if (!ahead.empty()) {
      if (!co_await write_ahead(sender, ahead)) co_return;
      continue;
    }

    // Nothing to do now: wait for an input, an acknowledgement or the
    // pacing instant.
    const bool paced = !bulk.empty();
    rt::Deadline at_next(clock, next_send);
    (void)co_await rt::select(in.main, gate(second_open, in.second), gate(bulk_open, in.bulk),
                              gate(paced, woken), gate(paced && next_send > now, at_next));
    if (woken.ready()) (void)co_await woken.changed();
  }
}

}  // namespace pace
}  // namespace tamba::core
