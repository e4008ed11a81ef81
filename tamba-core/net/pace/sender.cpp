#include "tamba-core/net/pace/sender.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/this_coro.hpp>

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

// With nobody writing, the sender writes a batch below this size itself,
// and every batch on a link too slow to stage ahead.
constexpr std::size_t kWrittenHere = 32768;

// Bulk bytes a batch may hold before it goes: one piece, or what the link
// carries in 10 ms where that is more (only at rates where pieces are at
// their largest), up to a whole batch. What waits behind a batch being
// written then waits no longer than one piece is meant to cost it.
std::size_t batch_bulk_budget(const Pacer& p, std::size_t piece, PaceInstant now) {
  const double ten_ms = pacer_rate(p, now) * 0.01;
  if (!(ten_ms > static_cast<double>(piece))) return piece;
  return ten_ms >= static_cast<double>(kBatchBytes) ? kBatchBytes
                                                    : static_cast<std::size_t>(ten_ms);
}

// For this long after a keystroke, bulk is written a piece at a time, so
// the next one waits behind no more than one piece. A transfer alone goes
// out in whole batches, which takes fewer writes.
constexpr PaceDuration kByPieceFor = std::chrono::seconds(1);

// Whether the link carries two full pieces in 100 us: only there does
// staging a batch while the writer writes the one before pay for the
// writer's wake-up.
bool link_fast(LinkShared& shared, PaceInstant now) {
  std::lock_guard lk(shared.mu);
  const double piece = static_cast<double>(bulk_piece_size(shared.pacer, now));
  return pacer_rate(shared.pacer, now) * 0.0001 >= 2.0 * piece;
}

// What the sender staged and nobody writes yet, and the right to write.
// Whoever takes the staged batch commits it under the lock and holds the
// right until its write ends, so batches take their nonces in the order
// they are written and only one is written at a time. Until then the
// staged batch is plaintext, and an envelope of the main input passes its
// bulk pieces.
struct Outbox {
  std::mutex mu;
  SealedBatch open;                           // staged, not committed
  bool by_piece = false;                      // a taker takes at most one bulk piece of it
  SecureSender* sender = nullptr;             // for the nonces; cleared when the sender goes
  bool writing = false;                       // a committed batch is being sealed and written
  bool failed = false;                        // a write failed: nothing more is taken
  bool stop = false;                          // the writer ends once nothing is staged
  rt::WatchSender<std::uint64_t> work{0};     // staged: the writer looks again
  rt::WatchSender<std::uint64_t> written{0};  // taken or written: the sender looks again

  // Takes the staged batch into `out` (empty) unless a batch is being
  // written, and commits it. By piece, what is staged behind its first bulk
  // piece stays staged.
  bool take_locked(SealedBatch& out) {
    if (writing || failed || open.empty() || sender == nullptr) return false;
    std::swap(out, open);
    if (by_piece) out.give_back_after_piece(open);
    out.commit(*sender);
    writing = true;
    return true;
  }
};

// Seals and writes a batch taken from the box, then lets go of the right
// to write; false once the write failed.
rt::Task<bool> write_taken(Outbox& box, FrameTransport& transport, SealedBatch& batch) {
  const bool ok = (co_await batch.write(transport)).ok();
  {
    std::lock_guard lk(box.mu);
    box.writing = false;
    box.failed = box.failed || !ok;
  }
  box.written.send(box.written.get() + 1);
  co_return ok;
}

// The link's writer on a strand of its own: it takes what is staged
// whenever nobody writes, so a large batch is sealed and written while
// the sender stages the next. It sleeps while nothing is staged.
rt::Task<> write_batches(std::shared_ptr<FrameTransport> transport, std::shared_ptr<Outbox> box) {
  auto work = box->work.subscribe();
  SealedBatch batch;
  for (;;) {
    bool took = false, stop = false;
    {
      std::lock_guard lk(box->mu);
      took = box->take_locked(batch);
      stop = box->stop;
    }
    if (took) {
      if (!co_await write_taken(*box, *transport, batch)) co_return;
      continue;
    }
    if (stop || !co_await work.changed()) co_return;
  }
}

// The box and its writer, for the sender's lifetime.
class Pipe {
 public:
  Pipe(const rt::Executor& ex, std::shared_ptr<LinkShared> shared, SecureSender& sender)
      : shared_(std::move(shared)), box_(std::make_shared<Outbox>()) {
    box_->sender = &sender;
    writer_ = rt::spawn(ex, write_batches(sender.transport_ptr(), box_));
  }
  // An aborted sender leaves its writer to the link, which stops it and
  // waits for it before it reports the link down; the writer takes
  // nothing more.
  ~Pipe() {
    {
      std::lock_guard lk(box_->mu);
      box_->sender = nullptr;
    }
    if (!writer_.ready()) writer_.abort();
    std::lock_guard lk(shared_->mu);
    shared_->writer = std::move(writer_);
  }

  Outbox& box() noexcept { return *box_; }
  const rt::JoinHandle<void>& writer() const noexcept { return writer_; }

  // Lets the writer end once nothing is staged, and waits for it.
  rt::Task<> stop() {
    {
      std::lock_guard lk(box_->mu);
      box_->stop = true;
    }
    box_->work.send(box_->work.get() + 1);
    co_await writer_.join();
  }

 private:
  std::shared_ptr<LinkShared> shared_;
  std::shared_ptr<Outbox> box_;
  rt::JoinHandle<void> writer_;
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
  Pipe pipe(ex, shared, sender);
  Outbox& box = pipe.box();
  SealedBatch own;  // a batch this task writes itself
  auto woken = shared->wake.subscribe();
  auto written = box.written.subscribe();
  bool main_open = true, second_open = true, bulk_open = true;
  std::size_t bulk_budget = kBatchBytes;  // bulk bytes the staged batch may hold
  PaceInstant by_piece_until = clock.now();
  for (;;) {
    // Decide on plaintext: what the staged batch holds and may take.
    bool full = false, staged = false, bulk_staged = false, writing = false;
    {
      std::lock_guard lk(box.mu);
      if (box.failed) co_return;
      staged = !box.open.empty();
      const std::size_t bulk_bytes = box.open.bulk_bytes();
      bulk_staged = bulk_bytes > 0;
      full = box.open.bytes() >= kBatchBytes || bulk_bytes >= bulk_budget;
      writing = box.writing;
    }
    // A full batch takes no more, except envelopes that pass its bulk
    // pieces: an envelope of the main input goes out ahead of every piece
    // not yet committed, so it waits behind none but those being written.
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
      {
        std::lock_guard lk(box.mu);
        if (!box.open.stage_envelope(sender, *env, counted, urgent)) co_return;
        box.by_piece = clock.now() < by_piece_until;
      }
      if (counted) {
        std::lock_guard lk(shared->mu);
        if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), clock.now()))
          co_return;
      }
      continue;
    }
    if (!main_open) {
      // Whatever is staged is written, then the write side closes.
      for (;;) {
        bool took = false, done = false;
        {
          std::lock_guard lk(box.mu);
          if (box.failed) co_return;
          done = box.open.empty() && !box.writing;
          took = !done && box.take_locked(own);
        }
        if (done) break;
        if (took) {
          if (!co_await write_taken(box, sender.transport(), own)) co_return;
          continue;
        }
        (void)co_await rt::select(written, pipe.writer());
        if (pipe.writer().ready()) co_return;
        if (written.ready()) (void)co_await written.changed();
      }
      co_await pipe.stop();
      (void)sender.transport().close_write();
      co_return;
    }
    while (auto large = take(in.bulk, bulk_open)) bulk_queue_push(bulk, std::move(*large));

    // A bulk piece when the pacer allows one.
    const PaceInstant now = clock.now();
    const bool by_piece = now < by_piece_until;
    PaceInstant next_send = now;
    if (!bulk.empty() && !full) {
      std::optional<std::size_t> limit;
      {
        std::lock_guard lk(shared->mu);
        if (pacer_can_send(shared->pacer, now)) {
          limit = bulk_piece_size(shared->pacer, now);
          // For a while after a keystroke bulk goes a piece at a time, so
          // the next one waits behind no more than one piece.
          bulk_budget = by_piece ? *limit : batch_bulk_budget(shared->pacer, *limit, now);
        }
        next_send = shared->pacer.next_send;
      }
      if (limit) {
        if (auto piece = bulk_queue_take_piece(bulk, *limit)) {
          if (piece->size > kBulkPieceMax) co_return;
          {
            std::lock_guard lk(box.mu);
            const auto flags =
                std::uint8_t((piece->more ? FrameFlags::kMore : 0) | FrameFlags::kBulk);
            if (!box.open.stage_frame_parts(sender, flags, piece->slot, piece->bytes())) co_return;
            box.by_piece = by_piece;
          }
          std::lock_guard lk(shared->mu);
          if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), now)) co_return;
          continue;
        }
      }
    }

    // Nothing more is ready: what was staged goes out (the transport has
    // Nagle off, so there is no separate flush). While nobody writes, a
    // small batch, or any on a link too slow to stage ahead, is written
    // from here, sparing it the writer's wake-up; else the writer takes it.
    if (staged && !writing) {
      const bool fast = link_fast(*shared, now);
      bool took = false;
      {
        std::lock_guard lk(box.mu);
        if (!fast || box.open.bytes() < kWrittenHere) took = box.take_locked(own);
      }
      if (took) {
        if (!co_await write_taken(box, sender.transport(), own)) co_return;
        continue;
      }
      box.work.send(box.work.get() + 1);
    }

    // Nothing to do now: wait for an input, an acknowledgement, the
    // pacing instant or the writer.
    const bool open_to_input = !full || bulk_staged;
    const bool paced = !bulk.empty() && !full;
    rt::Deadline at_next(clock, next_send);
    (void)co_await rt::select(
        gate(open_to_input, in.main), gate(open_to_input && second_open, in.second),
        gate(bulk_open, in.bulk), gate(paced, woken), gate(paced && next_send > now, at_next),
        gate(staged, written), pipe.writer());
    if (pipe.writer().ready()) co_return;  // a write failed
    if (woken.ready()) (void)co_await woken.changed();
    if (written.ready()) (void)co_await written.changed();
  }
}

}  // namespace pace
}  // namespace tamba::core
