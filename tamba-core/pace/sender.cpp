#include "tamba-core/pace/sender.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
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

// With the writer idle, the sealer writes a batch below this size itself,
// and every batch on a link too slow to seal ahead.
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

// Batches in the writer's hands at most: one being written and one ready
// behind it, so the writer never waits for the sealer between two.
constexpr std::size_t kInFlight = 2;

// Whether the link carries two full pieces in 100 us: only there does
// sealing a batch while the writer writes the ones before pay for the
// writer's wake-up.
bool link_fast(LinkShared& shared, PaceInstant now) {
  std::lock_guard lk(shared.mu);
  const double piece = static_cast<double>(bulk_piece_size(shared.pacer, now));
  return pacer_rate(shared.pacer, now) * 0.0001 >= 2.0 * piece;
}

// Sealed batches waiting for the writer, in order. Until the writer takes
// one it may be taken back, so that an envelope can still pass its bulk.
struct Handed {
  SealedBatch batch;
  bool by_piece = false;  // written a bulk piece at a time
};
struct Outbox {
  std::mutex mu;
  std::deque<Handed> waiting;
  bool finish = false;  // close the write side once `waiting` is written
  // The main input: while an envelope waits there, the writer leaves a
  // batch that holds bulk for the sealer to take back.
  rt::Receiver<Envelope>::Probe urgent;
  std::atomic<bool> deferred{false};  // the writer waits for the sealer to take it
  std::uint64_t taken = 0;            // envelopes the sealer took from the main input
  // The writer gave back the rest of a batch that an envelope the sealer
  // had already taken must pass; it waits for the sealer to take it back.
  bool passing = false;
};

// The link's one writer: it writes the batches the sealer leaves in the
// outbox, in order, and gives each emptied batch back; a knock tells it to
// look again. Once told to finish it closes the write side and ends; the
// first failed write ends it.
rt::Task<> write_batches(std::shared_ptr<FrameTransport> transport, std::shared_ptr<Outbox> box,
                         rt::Receiver<bool> knocks, rt::Sender<SealedBatch> back,
                         rt::Sender<bool> passed) {
  for (;;) {
    std::optional<Handed> handed;
    bool finish = false, left = false;
    std::uint64_t taken = 0;
    {
      std::lock_guard lk(box->mu);
      if (!box->waiting.empty()) {
        // The sealer takes from the main input under this lock and looks
        // at the flag afterwards, so it knocks once it has taken it.
        if (box->passing || (box->waiting.front().batch.has_bulk() && box->urgent.waiting())) {
          box->deferred.store(true);
          left = true;
        }
        if (!left) {
          handed = std::move(box->waiting.front());
          box->waiting.pop_front();
        }
      }
      finish = box->finish && box->waiting.empty();
      taken = box->taken;
    }
    if (handed) {
      SealedBatch& batch = handed->batch;
      if (!handed->by_piece) {
        if (!(co_await batch.write(*transport)).ok()) co_return;
        if (!back.send(std::move(batch))) co_return;
        continue;
      }
      // An envelope that comes meanwhile waits behind the one piece being
      // written, and the rest goes back to the sealer for it to pass.
      const std::function<bool()> stop = [&] {
        std::lock_guard lk(box->mu);
        const bool came = box->urgent.waiting(), was_taken = box->taken != taken;
        if (!came && !was_taken) return false;
        box->deferred.store(true);
        box->waiting.push_front(std::move(*handed));
        if (was_taken) {
          // Taken while this batch was being written: the sealer takes the
          // rest back to put that envelope ahead of it.
          box->passing = true;
          (void)passed.send(true);
        }
        return true;
      };
      auto written = co_await batch.write_by_piece(*transport, stop);
      if (!written.ok()) co_return;
      if (*written && !back.send(std::move(batch))) co_return;
      continue;
    }
    if (finish) {
      (void)transport->close_write();
      co_return;
    }
    if (!co_await knocks.recv()) co_return;  // the sealer stopped
  }
}

// Batches sealed ahead of the writer: they are written while the next is
// sealed, so sealing and the socket's copy overlap.
class BatchPipe {
 public:
  BatchPipe(const rt::Executor& ex, std::shared_ptr<LinkShared> shared,
            std::shared_ptr<FrameTransport> transport, rt::Receiver<Envelope>::Probe urgent)
      : shared_(std::move(shared)), transport_(transport), box_(std::make_shared<Outbox>()) {
    box_->urgent = std::move(urgent);
    auto [tx, rx] = rt::unbounded_channel<bool>();
    auto [back_tx, back_rx] = rt::unbounded_channel<SealedBatch>();
    auto [passed_tx, passed_rx] = rt::unbounded_channel<bool>();
    knock_ = std::move(tx);
    back_ = std::move(back_rx);
    passed_ = std::move(passed_rx);
    writer_ = rt::spawn(ex, write_batches(std::move(transport), box_, std::move(rx),
                                          std::move(back_tx), std::move(passed_tx)));
  }
  // An aborted sender leaves its writer to the link, which stops it and
  // waits for it before it reports the link down.
  ~BatchPipe() {
    if (!writer_.ready()) writer_.abort();
    std::lock_guard lk(shared_->mu);
    shared_->writer = std::move(writer_);
  }

  const rt::JoinHandle<void>& writer() const noexcept { return writer_; }
  // Ready when the writer gave back the rest of a batch to be passed.
  const rt::Receiver<bool>& passed() const noexcept { return passed_; }
  // Ready when the writer gives a batch back.
  const rt::Receiver<SealedBatch>& returned() const noexcept { return back_; }
  // Whether the writer can take one more batch.
  bool has_room() {
    while (auto done = back_.try_recv()) reclaim(std::move(*done));
    return in_flight_ < kInFlight;
  }
  // Whether a batch the writer has not begun holds bulk pieces.
  bool waiting_bulk() {
    std::lock_guard lk(box_->mu);
    for (const auto& h : box_->waiting)
      if (h.batch.has_bulk()) return true;
    return false;
  }

  // Hands `batch` over (the writer must have room) and leaves an emptied
  // one in its place; false once a write failed. While the writer holds
  // none, a batch of a slow link, or a small one, goes out from here
  // instead, in turn all the same, sparing it the writer's wake-up. A
  // batch holding bulk stays while the main input holds an envelope.
  // `by_piece`: its bulk is written a piece at a time.
  rt::Task<bool> hand_off(SealedBatch& batch, bool fast, bool by_piece) {
    batch.seal_pending();
    // An envelope that came while it was sealed may still pass its bulk.
    if (batch.has_bulk() && box_->urgent.waiting()) co_return true;
    if (in_flight_ == 0 && (!fast || batch.bytes() < kWrittenHere)) {
      if (!by_piece) co_return (co_await batch.write(*transport_)).ok();
      // What is left when an envelope comes stays here for it to pass.
      const std::function<bool()> stop = [this] { return box_->urgent.waiting(); };
      co_return (co_await batch.write_by_piece(*transport_, stop)).ok();
    }
    {
      std::lock_guard lk(box_->mu);
      box_->waiting.push_back(Handed{std::move(batch), by_piece});
    }
    ++in_flight_;
    (void)knock_.send(true);
    batch = spare();
    co_return true;
  }

  // The next envelope of the main input. When bulk waits for the writer
  // the batches it has not begun come back with it, behind them `batch`,
  // so the envelope can pass their pieces: taken together, the writer
  // cannot begin one in between. A writer that waited for it looks again.
  std::optional<Envelope> take_urgent(rt::Receiver<Envelope>& main, bool& open,
                                      SealedBatch& batch) {
    std::optional<Envelope> env;
    std::deque<Handed> back;
    {
      std::lock_guard lk(box_->mu);
      env = take(main, open);
      if (env) ++box_->taken;
      if (env && std::any_of(box_->waiting.begin(), box_->waiting.end(),
                             [](const Handed& h) { return h.batch.has_bulk(); }))
        back.swap(box_->waiting);
    }
    if (!env) return env;
    if (box_->deferred.exchange(false)) (void)knock_.send(true);
    join_back(std::move(back), batch);
    return env;
  }

  // The rest of a batch the writer gave back comes back with the batches
  // behind it, in front of `batch`, and the envelopes among them go ahead
  // of their pieces.
  void pass_back(SealedBatch& batch) {
    if (!passed_.try_recv()) return;
    while (passed_.try_recv()) {
    }
    std::deque<Handed> back;
    {
      std::lock_guard lk(box_->mu);
      back.swap(box_->waiting);
      box_->passing = false;
    }
    if (box_->deferred.exchange(false)) (void)knock_.send(true);
    join_back(std::move(back), batch);
    batch.envelopes_first();
  }

  // Lets the writer drain what it has, close the write side and end.
  rt::Task<> finish() {
    {
      std::lock_guard lk(box_->mu);
      box_->finish = true;
    }
    if (knock_.send(true)) co_await writer_.join();
  }

 private:
  // Puts the batches taken back, in order, in front of `batch`.
  void join_back(std::deque<Handed> back, SealedBatch& batch) {
    if (back.empty()) return;
    in_flight_ -= back.size();
    SealedBatch joined = std::move(back.front().batch);
    back.pop_front();
    back.push_back(Handed{std::move(batch)});
    for (auto& later : back) {
      joined.append(later.batch);
      spares_.push_back(std::move(later.batch));
    }
    batch = std::move(joined);
  }
  void reclaim(SealedBatch done) {
    --in_flight_;
    spares_.push_back(std::move(done));
  }
  SealedBatch spare() {
    if (spares_.empty()) return SealedBatch{};
    SealedBatch b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }

  std::shared_ptr<LinkShared> shared_;
  std::shared_ptr<FrameTransport> transport_;
  std::shared_ptr<Outbox> box_;
  rt::Sender<bool> knock_;
  rt::Receiver<SealedBatch> back_;
  rt::Receiver<bool> passed_;
  rt::JoinHandle<void> writer_;
  std::vector<SealedBatch> spares_;  // emptied batches, their buffers kept
  std::size_t in_flight_ = 0;        // handed over, not yet given back or taken back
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
  BatchPipe pipe(ex, shared, sender.transport_ptr(), in.main.probe());
  SealedBatch batch;
  auto woken = shared->wake.subscribe();
  bool main_open = true, second_open = true, bulk_open = true;
  std::size_t bulk_sealed = 0;            // bulk bytes in the batch
  std::size_t bulk_budget = kBatchBytes;  // the most it may hold
  PaceInstant by_piece_until = clock.now();
  auto hand_off = [&](PaceInstant now) {
    return pipe.hand_off(batch, link_fast(*shared, now), now < by_piece_until);
  };
  for (;;) {
    pipe.pass_back(batch);
    if (batch.empty()) bulk_sealed = 0;
    auto is_full = [&] { return batch.bytes() >= kBatchBytes || bulk_sealed >= bulk_budget; };
    bool room = pipe.has_room();
    if (is_full() && room) {
      if (!co_await hand_off(clock.now())) co_return;
      if (batch.empty()) bulk_sealed = 0;
      room = pipe.has_room();
    }
    // A full batch waiting for the writer takes no more, except envelopes
    // that pass bulk pieces.
    const bool full = is_full();
    const bool bulk_ahead = batch.has_bulk() || pipe.waiting_bulk();
    std::optional<Envelope> env;
    bool urgent = false;  // from the main input
    if (!full || bulk_ahead) {
      // An envelope of the main input goes out ahead of every bulk piece
      // not yet begun, so it waits behind none but one being written; the
      // writer leaves such pieces while it waits.
      env = pipe.take_urgent(in.main, main_open, batch);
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
      if (!(urgent ? batch.add_envelope_ahead(sender, *env, counted)
                   : batch.add_envelope(sender, *env, counted)))
        co_return;
      if (counted) {
        std::lock_guard lk(shared->mu);
        if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), clock.now()))
          co_return;
      }
      continue;
    }
    if (!main_open) {
      while (!batch.empty()) {
        if (pipe.has_room()) {
          if (!co_await hand_off(clock.now())) co_return;
        } else {
          (void)co_await rt::select(pipe.returned(), pipe.writer());
          if (pipe.writer().ready()) co_return;
        }
      }
      co_await pipe.finish();
      co_return;
    }
    while (auto large = take(in.bulk, bulk_open)) bulk_queue_push(bulk, std::move(*large));

    const PaceInstant now = clock.now();
    PaceInstant next_send = now;
    if (!bulk.empty() && !full) {
      std::optional<std::size_t> limit;
      {
        std::lock_guard lk(shared->mu);
        if (pacer_can_send(shared->pacer, now)) {
          limit = bulk_piece_size(shared->pacer, now);
          bulk_budget = batch_bulk_budget(shared->pacer, *limit, now);
        }
        next_send = shared->pacer.next_send;
      }
      if (limit) {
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
          continue;
        }
      }
    }

    // Nothing more is ready: what was sealed goes out (the transport has
    // Nagle off, so there is no separate flush), then look again.
    if (!batch.empty() && room) {
      if (!co_await hand_off(now)) co_return;
      continue;
    }

    // Nothing to do now: wait for an input, an acknowledgement, the
    // pacing instant or the writer.
    const bool open_to_input = !full || bulk_ahead;
    const bool paced = !bulk.empty() && !full;
    rt::Deadline at_next(clock, next_send);
    (void)co_await rt::select(
        gate(open_to_input, in.main), gate(open_to_input && second_open, in.second),
        gate(bulk_open, in.bulk), gate(paced, woken), gate(paced && next_send > now, at_next),
        gate(!batch.empty() && !room, pipe.returned()), pipe.passed(), pipe.writer());
    if (pipe.writer().ready()) co_return;  // a write failed
    if (woken.ready()) (void)co_await woken.changed();
  }
}

}  // namespace tamba::core
