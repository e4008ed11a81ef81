#include "tamba-core/pace/sender.hpp"

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tamba-core/pace/bulk_queue.hpp"
#include "tamba-core/pace/gate.hpp"
#include "tamba-core/rt/select.hpp"

namespace tamba::core {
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

// Frames sealed while more work was ready at once are written together in
// one gathered socket write, once this much is sealed or nothing more is
// ready.
constexpr std::size_t kBatchBytes = 65536;

// Bulk bytes a batch may hold before it goes: one piece, or what the link
// carries in 10 ms where that is more (only at rates where pieces are at
// their largest), up to a whole batch. An envelope arriving while a batch
// is sealed then waits behind no more bulk than one piece is meant to cost
// it, while a fast link still writes 64 KiB at a time.
std::size_t batch_bulk_budget(const Pacer& p, std::size_t piece, PaceInstant now) {
  const double ten_ms = pacer_rate(p, now) * 0.01;
  if (!(ten_ms > static_cast<double>(piece))) return piece;
  return ten_ms >= static_cast<double>(kBatchBytes) ? kBatchBytes
                                                    : static_cast<std::size_t>(ten_ms);
}

// With the writer idle, the sealer writes a batch below this size itself,
// and every batch on a link too slow to seal ahead.
constexpr std::size_t kWrittenHere = 32768;

// Bulk bytes a batch may take while the writer still writes the batch
// before: what the link carries in 100 us, up to a whole batch, so a
// keystroke then waits no longer than that. None where that is less than
// two pieces: there the sealer writes each batch itself, as a slower link
// gains nothing from the overlap.
std::size_t ahead_bulk_budget(const Pacer& p, std::size_t piece, PaceInstant now) {
  const double ahead = pacer_rate(p, now) * 0.0001;
  if (!(ahead >= 2.0 * static_cast<double>(piece))) return 0;
  return ahead >= static_cast<double>(kBatchBytes) ? kBatchBytes : static_cast<std::size_t>(ahead);
}

// The link's one writer: it writes the batches the sealer hands it, in
// order, and gives each emptied batch back. An empty batch tells it to
// close the write side and end; the first failed write ends it.
rt::Task<> write_batches(std::shared_ptr<FrameTransport> transport, rt::Receiver<SealedBatch> in,
                         rt::Sender<SealedBatch> back) {
  for (;;) {
    auto batch = co_await in.recv();
    if (!batch) co_return;  // the sealer stopped
    if (batch->empty()) {
      (void)transport->close_write();
      co_return;
    }
    if (!(co_await batch->write(*transport)).ok()) co_return;
    if (!back.send(std::move(*batch))) co_return;
  }
}

// Batches sealed ahead of the writer: one is written while the next is
// sealed, so sealing and the socket's copy overlap, and no more bulk than
// one batch waits sealed ahead of a keystroke.
class BatchPipe {
 public:
  BatchPipe(const rt::Executor& ex, std::shared_ptr<LinkShared> shared,
            std::shared_ptr<FrameTransport> transport)
      : shared_(std::move(shared)), transport_(transport) {
    auto [tx, rx] = rt::unbounded_channel<SealedBatch>();
    auto [back_tx, back_rx] = rt::unbounded_channel<SealedBatch>();
    to_writer_ = std::move(tx);
    back_ = std::move(back_rx);
    writer_ = rt::spawn(ex, write_batches(std::move(transport), std::move(rx), std::move(back_tx)));
  }
  // An aborted sender leaves its writer to the link, which stops it and
  // waits for it before it reports the link down.
  ~BatchPipe() {
    if (!writer_.ready()) writer_.abort();
    std::lock_guard lk(shared_->mu);
    shared_->writer = std::move(writer_);
  }

  const rt::JoinHandle<void>& writer() const noexcept { return writer_; }
  // Ready when the writer gives a batch back.
  const rt::Receiver<SealedBatch>& returned() const noexcept { return back_; }
  // Whether the writer still has a batch to write.
  bool busy() {
    while (auto done = back_.try_recv()) reclaim(std::move(*done));
    return in_flight_ > 0;
  }

  // Hands `batch` over once the writer has written the one before, and
  // leaves an emptied one in its place; false once the writer has ended.
  // While the writer holds none, a batch of a slow link, or a small one,
  // goes out from here instead, in turn all the same, sparing it the
  // writer's wake-up.
  rt::Task<bool> hand_off(SealedBatch& batch, bool fast) {
    batch.seal_pending();  // while the writer writes the one before
    while (auto done = back_.try_recv()) reclaim(std::move(*done));
    if (in_flight_ == 0 && (!fast || batch.bytes() < kWrittenHere))
      co_return (co_await batch.write(*transport_)).ok();
    while (in_flight_ > 0) {
      auto done = co_await back_.recv();
      if (!done) co_return false;
      reclaim(std::move(*done));
    }
    if (!to_writer_.send(std::move(batch))) co_return false;
    ++in_flight_;
    batch = std::move(spare_);
    spare_ = SealedBatch{};
    co_return true;
  }

  // Lets the writer drain what it has, close the write side and end.
  rt::Task<> finish() {
    if (to_writer_.send(SealedBatch{})) co_await writer_.join();
  }

 private:
  void reclaim(SealedBatch done) {
    --in_flight_;
    spare_ = std::move(done);
  }

  std::shared_ptr<LinkShared> shared_;
  std::shared_ptr<FrameTransport> transport_;
  rt::Sender<SealedBatch> to_writer_;
  rt::Receiver<SealedBatch> back_;
  rt::JoinHandle<void> writer_;
  SealedBatch spare_;
  std::size_t in_flight_ = 0;
};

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
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  BatchPipe pipe(ex, shared, sender.transport_ptr());
  SealedBatch batch;
  auto woken = shared->wake.subscribe();
  bool main_open = true, second_open = true, bulk_open = true;
  std::size_t bulk_sealed = 0;  // bulk bytes in the batch
  bool fast = false;            // bulk may be sealed ahead of the writer
  for (;;) {
    if (batch.bytes() >= kBatchBytes && !co_await pipe.hand_off(batch, fast)) co_return;
    if (batch.empty()) bulk_sealed = 0;
    auto env = take(in.main, main_open);
    if (!env && main_open) env = take(in.second, second_open);
    if (env) {
      if (pace_goes_bulk(*env)) {
        bulk_queue_push(bulk, std::move(*env));
        continue;
      }
      const bool counted = !env->body.has_link_ack();
      if (!batch.add_envelope(sender, *env, counted)) co_return;
      if (counted) {
        std::lock_guard lk(shared->mu);
        if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), clock.now()))
          co_return;
      }
      continue;
    }
    if (!main_open) {
      if (!batch.empty() && !co_await pipe.hand_off(batch, fast)) co_return;
      co_await pipe.finish();
      co_return;
    }
    while (auto large = take(in.bulk, bulk_open)) bulk_queue_push(bulk, std::move(*large));

    const PaceInstant now = clock.now();
    PaceInstant next_send = now;
    bool held = false;  // bulk waits for the writer
    if (!bulk.empty()) {
      std::optional<std::size_t> limit;
      std::size_t budget = 0, ahead = 0;
      {
        std::lock_guard lk(shared->mu);
        if (pacer_can_send(shared->pacer, now)) {
          limit = bulk_piece_size(shared->pacer, now);
          budget = batch_bulk_budget(shared->pacer, *limit, now);
          ahead = ahead_bulk_budget(shared->pacer, *limit, now);
        }
        next_send = shared->pacer.next_send;
      }
      if (limit) fast = ahead > 0;
      held = limit && bulk_sealed + *limit > ahead && pipe.busy();
      if (limit && !held) {
        if (auto piece = bulk_queue_take_piece(bulk, *limit)) {
          if (piece->size > kBulkPieceMax) co_return;
          if (!batch.add_frame_parts(
                  sender, std::uint8_t((piece->more ? FrameFlags::kMore : 0) | FrameFlags::kBulk),
                  piece->slot, piece->bytes()))
            co_return;
          {
            std::lock_guard lk(shared->mu);
            if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), now)) co_return;
          }
          bulk_sealed += piece->size;
          if (bulk_sealed >= budget && !co_await pipe.hand_off(batch, fast)) co_return;
          continue;
        }
      }
    }

    // Nothing more is ready: what was sealed goes out (the transport has
    // Nagle off, so there is no separate flush), then look again.
    if (!batch.empty()) {
      if (!co_await pipe.hand_off(batch, fast)) co_return;
      continue;
    }

    // Nothing to do now: wait for an input, an acknowledgement, the
    // pacing instant or the writer.
    const bool paced = !bulk.empty() && !held;
    rt::Deadline at_next(clock, next_send);
    (void)co_await rt::select(in.main, gate(second_open, in.second), gate(bulk_open, in.bulk),
                              gate(paced, woken), gate(paced && next_send > now, at_next),
                              gate(held, pipe.returned()), pipe.writer());
    if (pipe.writer().ready()) co_return;  // a write failed
    if (woken.ready()) (void)co_await woken.changed();
  }
}

}  // namespace tamba::core
