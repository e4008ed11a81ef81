#include "bench/transfer/computer_link.hpp"

#include "tamba-core/net/pace/gate.hpp"
#include "tamba-core/runtime/rt/select.hpp"

namespace tamba::bench {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::link;
using namespace tamba::core::pace;

namespace {

// Envelopes sealed into one batch, and batches sealed ahead of the socket.
constexpr std::size_t kBatchEnvelopes = 16;
constexpr std::size_t kBatchesAhead = 4;

core::rt::Task<bool> write_batch(FrameTransport& transport, SealedBatch& batch) {
  co_return (co_await batch.write(transport)).ok();
}

}  // namespace

PeerLink::PeerLink(SecureChannel channel, core::rt::Runtime& io)
    : io_(io),
      sender_(std::move(channel.sender)),
      receiver_(std::move(channel.receiver)),
      core_(LinkId{"device", 1}, link_shared_new(0, core::rt::system_clock().now()),
            receiver_->received_total(), core::rt::system_clock().now()) {
  auto [tx, rx] = core::rt::unbounded_channel<Batch>();
  to_writer_ = std::move(tx);
  writer_input_ = std::move(rx);
}

void PeerLink::start(Handler handler) {
  handler_ = std::move(handler);
  sealer_ = std::thread([this] { seal_loop(); });
  writer_ = core::rt::spawn(io_.executor(), write_loop(std::move(writer_input_)));
  reader_.emplace(io_.executor(), std::move(*receiver_), core_.id(), [this](LinkEvent e) {
    if (auto* m = std::get_if<PeerMessage>(&e)) handler_(m->envelope);
  });
  loop_ = core::rt::spawn(io_.executor(), receive_loop());
}

PeerLink::~PeerLink() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (sealer_.joinable()) sealer_.join();
  to_writer_ = {};
  if (reader_) {
    reader_->end();
    try {
      core::rt::block_on(io_.executor(), reader_->stop());
    } catch (...) {
    }
  }
  for (auto* t : {&loop_, &writer_}) {
    t->abort();
    try {
      (void)core::rt::block_on(io_.executor(), t->join());
    } catch (...) {
    }
    *t = {};
  }
}

void PeerLink::wait_read_end() {
  try {
    (void)core::rt::block_on(io_.executor(), loop_.join());
  } catch (...) {
  }
}

void PeerLink::send(Envelope envelope) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(envelope));
  }
  cv_.notify_one();
}

PeerLink::Batch PeerLink::take_batch() {
  ++in_flight_;
  if (spare_.empty()) return std::make_unique<SealedBatch>();
  Batch batch = std::move(spare_.back());
  spare_.pop_back();
  return batch;
}

void PeerLink::send_small(Envelope envelope) {
  std::unique_lock lk(mu_);
  if (stopping_ || !queue_.empty() || in_flight_ != 0) {
    queue_.push_back(std::move(envelope));
    lk.unlock();
    cv_.notify_one();
    return;
  }
  // Nothing is sealing or waiting to be written, so the nonces stay in order.
  // Measured: sealing a small frame here costs less than waking the sealer,
  // while behind batches still in flight it measured slower.
  Batch batch = take_batch();
  const bool counted = !envelope.body.has_link_ack();
  (void)batch->add_envelope(sender_, std::move(envelope), counted);
  batch->seal();
  (void)to_writer_.send(std::move(batch));
}

void PeerLink::seal_loop() {
  std::unique_lock lk(mu_);
  std::vector<Envelope> work;
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || (!queue_.empty() && in_flight_ < kBatchesAhead); });
    if (stopping_) return;
    Batch batch = take_batch();
    work.clear();
    while (!queue_.empty() && work.size() < kBatchEnvelopes) {
      work.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lk.unlock();
    for (const auto& e : work) (void)batch->add_envelope(sender_, e, !e.body.has_link_ack());
    // Sealed here, not by the write on the socket's thread, which also
    // reads and opens.
    batch->seal();
    work.clear();  // file views let go before the batch is written
    (void)to_writer_.send(std::move(batch));
    lk.lock();
  }
}

core::rt::Task<> PeerLink::write_loop(core::rt::Receiver<Batch> batches) {
  auto transport = sender_.transport_ptr();
  while (auto batch = co_await batches.recv()) {
    const bool ok = co_await write_batch(*transport, **batch);
    bool waiting = false;
    {
      std::lock_guard lk(mu_);
      spare_.push_back(std::move(*batch));
      --in_flight_;
      waiting = !queue_.empty();
    }
    // The sealer sleeps on nothing else: wake it only for work.
    if (waiting) cv_.notify_one();
    if (!ok) co_return;
  }
}

// What the link's reader hands on, with the delayed acknowledgement, on
// one strand, as the link's loop takes it.
core::rt::Task<> PeerLink::receive_loop() {
  core::rt::Clock& clock = core::rt::system_clock();
  auto& arrivals = reader_->arrivals();
  std::uint64_t received = core_.ack().seen;
  for (;;) {
    const auto& due = core_.ack().deadline;
    core::rt::Deadline ack_at(clock, due.value_or(PaceInstant::max()));
    const std::size_t which = co_await core::rt::select(gate(due.has_value(), ack_at), arrivals);
    const auto now = clock.now();
    if (which == 0) {
      send_small(core_.on_ack_due(received, now));
      continue;
    }
    auto items = arrivals.try_recv();
    if (!items) co_return;  // the end of the stream or a failure
    for (auto& a : *items) {
      received = a.received_total;
      if (auto ack = core_.on_frame(received, now)) send_small(std::move(*ack));
      auto* env = a.envelope ? &*a.envelope : nullptr;
      // Without a pacer the device's acknowledgements have nothing to feed.
      if (!env || (env->stream == 0 && env->body.has_link_ack())) continue;
      auto s = core_.on_envelope(std::move(*env), now, clock.now_ms());
      for (auto& e : s.send) send_small(std::move(e));
      if (s.report) reader_->report(std::move(*s.report));
    }
    reader_->handled(*items);
  }
}

}  // namespace tamba::bench
