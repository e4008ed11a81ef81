#include "tamba-core/pace/sender.hpp"

#include <optional>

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
  auto woken = shared->wake.subscribe();
  bool main_open = true, second_open = true, bulk_open = true;
  for (;;) {
    auto env = take(in.main, main_open);
    if (!env && main_open) env = take(in.second, second_open);
    if (env) {
      if (pace_goes_bulk(*env)) {
        bulk_queue_push(bulk, std::move(*env));
        continue;
      }
      const bool counted = !env->body.has_link_ack();
      auto frames = secure_envelope_frames(sender, *env, counted);
      if (!frames) co_return;
      if (counted) {
        std::lock_guard lk(shared->mu);
        if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), clock.now()))
          co_return;
      }
      // Each frame is handed to the operating system as it is written (the
      // transport has Nagle off), so there is no separate flush.
      if (!(co_await secure_send_all(sender.transport(), std::move(*frames))).ok()) co_return;
      continue;
    }
    if (!main_open) {
      (void)sender.transport().close_write();
      co_return;
    }
    while (auto large = take(in.bulk, bulk_open)) bulk_queue_push(bulk, std::move(*large));

    const PaceInstant now = clock.now();
    PaceInstant next_send = now;
    if (!bulk.empty()) {
      std::optional<std::size_t> limit;
      {
        std::lock_guard lk(shared->mu);
        if (pacer_can_send(shared->pacer, now)) limit = bulk_piece_size(shared->pacer, now);
        next_send = shared->pacer.next_send;
      }
      if (limit) {
        if (auto piece = bulk_queue_take_piece(bulk, *limit)) {
          auto frames = secure_bulk_piece_frame(sender, piece->slot, piece->bytes,
                                                piece->more ? FrameFlags::kMore : std::uint8_t{0});
          if (!frames) co_return;
          {
            std::lock_guard lk(shared->mu);
            if (!pacer_on_send(shared->pacer, sender.sent_total(), !bulk.empty(), now)) co_return;
          }
          if (!(co_await secure_send_all(sender.transport(), std::move(*frames))).ok()) co_return;
          continue;
        }
      }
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

}  // namespace tamba::core
