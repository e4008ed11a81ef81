#include "tamba-core/net/link/receive.hpp"

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tamba-core/net/pace/gate.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/select.hpp"

namespace tamba::core {
namespace link {
namespace {

using pace::gate;
using pace::link_shared_new;
using pace::pace_sender_run;
using pace::PaceInstant;
using secure::FrameChunk;
using secure::FrameTransport;
using secure::OpenedFrame;
using secure::secure_open_chunk_passing;
using secure::secure_read_chunk;
using secure::SecureReceiver;
using tamba::proto::v1::LinkAck;
using tamba::proto::v1::Ping;
using tamba::proto::v1::Pong;

Envelope control(LinkAck ack) {
  Envelope e;
  e.body.set_link_ack(ack);
  return e;
}

using Arrival = LinkArrival;

// Received bytes the loop has not handled yet, read and opened ahead of
// it, at most about this many: a keystroke's envelope arriving behind bulk
// waits for no more than this to be handed on, about half a millisecond at
// the rate one core opens. Below it, on a loaded machine, bulk waited in
// the kernel instead and transfers slowed.
constexpr std::size_t kReadAheadBytes = 524288;
// Received frames as one piece of work for the reader: frames are taken
// while more are already there, up to about this many bytes. Sixteen bulk
// pieces are opened on helpers beside the reader; four were opened on its
// core alone, which then fell behind the sender and let bulk pile up ahead
// of a keystroke in the kernel's queue.
constexpr std::size_t kChunkBytes = 262144;

// Bytes between the reader and the end of the loop's turn. The reader
// waits while the budget is spent; the loop wakes it when a turn brings
// the count back under it.
struct ReadAhead {
  std::atomic<std::size_t> bytes{0};
  rt::WatchSender<std::uint64_t> freed{0};

  void release(std::size_t n) {
    const std::size_t before = bytes.fetch_sub(n, std::memory_order_acq_rel);
    if (before >= kReadAheadBytes && before - n < kReadAheadBytes) freed.send(freed.get() + 1);
  }
};

// The owner's reports, one at a time from the loop or the reader, and none
// once the loop is ending or after LinkDown.
struct Reports {
  Reports(LinkId link, LinkReport to) : id(std::move(link)), report(std::move(to)) {}
  const LinkId id;
  const LinkReport report;
  std::mutex mu;
  bool ending = false, down = false;

  void send(LinkEvent e) {
    std::lock_guard lk(mu);
    if (!down && report) report(std::move(e));
  }
  // From the reader: refused once the loop is ending.
  bool forward(Envelope& e) {
    std::lock_guard lk(mu);
    if (ending || down) return false;
    if (report) report(PeerMessage{id.device_id, std::move(e), id.epoch});
    return true;
  }
  void end() {
    std::lock_guard lk(mu);
    ending = true;
  }
  void link_down() {
    std::lock_guard lk(mu);
    if (down) return;
    down = true;
    if (report) report(LinkDown{id.device_id, id.epoch});
  }
};

// What the reader and the opener share: the receive half and where its
// arrivals go. One of them opens at a time: the opener, while chunks are
// handed to it (`pending`), else the reader itself.
struct Opening {
  Opening(SecureReceiver r, std::shared_ptr<Reports> to, rt::Sender<std::vector<Arrival>> o,
          rt::Receiver<std::vector<Arrival>> u)
      : rx(std::move(r)), reports(std::move(to)), out(std::move(o)), used(std::move(u)) {}
  SecureReceiver rx;
  std::shared_ptr<Reports> reports;
  rt::Sender<std::vector<Arrival>> out;  // let go after a failure: the loop then ends
  rt::Receiver<std::vector<Arrival>> used;
  std::vector<OpenedFrame> opened;
  std::atomic<std::size_t> pending{0};  // chunks handed to the opener, not yet done
  std::atomic<bool> over{false};        // a frame failed or the loop is gone

  // Opens one chunk's frames (several at once where that pays) and hands
  // on its arrivals together, so the loop takes them in one turn;
  // envelopes read behind bulk pieces go on first, in a turn of their
  // own, without waiting for the pieces still opening on the helpers
  // (`batch`, finished here). `loop_done`: the loop had handled everything
  // before the chunk. False once nothing more is to be opened.
  bool open(FrameChunk& chunk, bool loop_done, secure::HelpersBatch* batch = nullptr) {
    // Arrivals in the order they are handed on; false after a failure.
    std::vector<Arrival> arrivals;
    auto take = [&](std::vector<OpenedFrame>& frames) {
      arrivals = used.try_recv().value_or(std::vector<Arrival>{});
      arrivals.clear();
      for (auto& o : frames) {
        if (!o.step) return false;
        Arrival a{chunk.frames[o.index].second, o.received_total, std::nullopt};
        if (auto* env = std::get_if<Envelope>(&*o.step)) a.envelope = std::move(*env);
        arrivals.push_back(std::move(a));
      }
      return true;
    };
    bool failed = false, gone = false;
    // Envelopes read among bulk go on before the bulk is opened.
    std::vector<Arrival> first;  // or else they go with the bulk, ahead of it
    secure_open_chunk_passing(
        rx, chunk, opened,
        [&](std::vector<OpenedFrame>& early) {
          failed = !take(early);
          // Envelopes for the owner go to it from here while the loop has
          // nothing earlier, sparing its wake-up; the loop still counts them.
          bool direct = loop_done, for_owner = false;
          for (auto& a : arrivals) {
            if (!a.envelope) continue;
            const bool owner = LinkCore::forwarded(*a.envelope);
            if (direct && owner && reports->forward(*a.envelope)) {
              a.envelope.reset();
              continue;
            }
            direct = false;  // what follows keeps its place behind it
            for_owner = for_owner || owner;
          }
          // Only what the owner waits for is worth a turn of the loop of its
          // own; acknowledgements and pings wait for the bulk.
          if (failed || for_owner) {
            if (!out.send(std::move(arrivals))) gone = true;
          } else {
            first = std::move(arrivals);
          }
        },
        batch);
    if (!gone && !failed) {
      failed = !take(opened);
      arrivals.insert(arrivals.begin(), std::make_move_iterator(first.begin()),
                      std::make_move_iterator(first.end()));
      if (!arrivals.empty() && !out.send(std::move(arrivals))) gone = true;
    }
    if (!gone && !failed) return true;
    over.store(true, std::memory_order_release);
    out = {};  // the loop takes what came before, then ends
    return false;
  }
};

// A chunk read and handed to the opener. Its frames may be opening on the
// helpers already (`ahead`), which then let go before its bytes do.
struct ReadChunk {
  FrameChunk chunk;
  bool loop_done = false;
  secure::HelpersBatch ahead;
};

// Chunks below this are opened by the reader itself when the opener has
// nothing: a keystroke then reaches the loop without a wake-up between
// reading and opening. Larger ones, bulk, go to the opener, so the next
// chunk is read while this one opens.
constexpr std::size_t kOpenAsideFrom = 65536;

// Bytes of waiting chunks the opener opens as one, at most about.
constexpr std::size_t kOpenedTogether = 1048576;

// The link's one reader, on a strand of its own: it reads chunks and hands
// them to the opener, or opens a small one itself while the opener is
// idle. Nothing races its read, so a read is never cancelled in the middle
// of a frame; it ends at the end of the stream or at the first failure,
// after which the loop takes the arrivals before it and ends.
rt::Task<> read_frames(std::shared_ptr<FrameTransport> transport, std::shared_ptr<ReadAhead> ahead,
                       std::shared_ptr<Opening> opening, rt::Sender<ReadChunk> to_opener,
                       rt::Receiver<FrameChunk> spare) {
  auto freed = ahead->freed.subscribe();
  FrameChunk own;  // the chunk the reader opens itself
  // The nonce of the next frame read: every frame takes the next one, so
  // a chunk's frames can open before those ahead of it are filed.
  std::uint64_t next_nonce = opening->rx.recv_counter();
  std::vector<std::size_t> sizes;
  for (;;) {
    while (ahead->bytes.load(std::memory_order_acquire) >= kReadAheadBytes)
      if (!co_await freed.changed()) co_return;
    if (opening->over.load(std::memory_order_acquire)) co_return;
    // Chunks the opener let go are read into again.
    FrameChunk chunk = spare.try_recv().value_or(std::move(own));
    const bool more = co_await secure_read_chunk(*transport, chunk, kChunkBytes);
    // Whether the loop has handled everything handed to it: then nothing
    // handed before can be reported after what is reported from here.
    const bool loop_done =
        ahead->bytes.fetch_add(chunk.bytes.size(), std::memory_order_acq_rel) == 0;
    if (opening->over.load(std::memory_order_acquire)) co_return;
    const std::uint64_t first = next_nonce;
    next_nonce += chunk.frames.size();
    if (chunk.bytes.size() < kOpenAsideFrom &&
        opening->pending.load(std::memory_order_acquire) == 0) {
      if (!opening->open(chunk, loop_done)) co_return;
      own = std::move(chunk);
    } else {
      // Bulk starts opening on the helpers now, while the opener files
      // what came before: they pull frames from chunk after chunk instead
      // of being woken late for each.
      ReadChunk read{std::move(chunk), loop_done, {}};
      sizes.clear();
      for (auto [at, len] : read.chunk.frames) sizes.push_back(len);
      if (secure::split_pays(sizes))
        (void)secure::secure_open_chunk_ahead(opening->rx, read.chunk, first, read.ahead);
      opening->pending.fetch_add(1, std::memory_order_acq_rel);
      if (!to_opener.send(std::move(read))) co_return;
    }
    if (!more) co_return;
  }
}

// Opens the chunks the reader hands over, in their order, on a strand of
// its own; ends when the reader does and everything handed is opened, or
// at the first failure.
rt::Task<> open_chunks(std::shared_ptr<Opening> opening, rt::Receiver<ReadChunk> chunks,
                       rt::Sender<FrameChunk> spare) {
  std::optional<ReadChunk> held;  // taken already, opened next
  for (;;) {
    std::optional<ReadChunk> read = std::move(held);
    held.reset();
    if (!read) read = co_await chunks.recv();
    if (!read) break;
    // Chunks already waiting behind it are opened with it, in their order:
    // the helpers are woken once for them all and share more frames. It
    // costs a copy of the bytes added, and saved about a tenth of the CPU
    // per byte of a download. Chunks opening ahead are not merged.
    std::size_t merged = 1;
    while (!read->chunk.opened_ahead && read->chunk.bytes.size() < kOpenedTogether) {
      auto more = chunks.try_recv();
      if (!more) break;
      if (more->chunk.opened_ahead) {
        held = std::move(more);
        break;
      }
      for (auto [at, len] : more->chunk.frames)
        read->chunk.add(std::span<const std::uint8_t>(more->chunk.bytes.data() + at, len));
      ++merged;
      (void)spare.send(std::move(more->chunk));
    }
    const bool ok = opening->open(read->chunk, read->loop_done, &read->ahead);
    // Done with the receiver before the reader may open again.
    opening->pending.fetch_sub(merged, std::memory_order_acq_rel);
    if (!ok) co_return;
    (void)spare.send(std::move(read->chunk));
  }
}

// Waits for a task that was told to stop; how it ended does not matter here.
rt::Task<> settled(rt::JoinHandle<void>& task) {
  try {
    co_await task.join();
  } catch (const boost::system::system_error&) {
  }
}

// Whatever ends the loop (its own end, a failure, an abort): the sender
// and the reader stop and the owner hears LinkDown.
struct LinkEnd {
  LinkReader* reader = nullptr;
  rt::JoinHandle<void>* sender = nullptr;
  ~LinkEnd() {
    if (sender) sender->abort();
    if (reader) {
      reader->abort();
      reader->link_down();
    }
  }
};

}  // namespace

std::optional<Envelope> LinkCore::on_frame(std::uint64_t received_total, PaceInstant now) {
  if (auto ack = pace_ack_decide(ack_, received_total, now)) return control(*ack);
  return std::nullopt;
}

Envelope LinkCore::on_ack_due(std::uint64_t received_total, PaceInstant now) {
  return control(pace_ack_due(ack_, received_total, now));
}

Envelope LinkCore::ping(std::uint64_t wall_ms) {
  Envelope e;
  Ping p;
  p.nonce = wall_ms;
  e.body.set_ping(p);
  return e;
}

bool LinkCore::forwarded(const Envelope& e) {
  return e.stream != 0 || !(e.body.link_ack() || e.body.ping() || e.body.pong());
}

LinkCore::Step LinkCore::on_envelope(Envelope envelope, PaceInstant now, std::uint64_t wall_ms) {
  Step s;
  if (!forwarded(envelope)) {
    if (const auto* ack = envelope.body.link_ack()) {
      if (!link_ack_apply(*shared_, *ack, now)) {
        log::warn(kLinkLogTarget, kOverAckText,
                  {{"device", id_.device_id}, {"epoch", id_.epoch}, {"received", ack->received}});
        s.end = true;
      }
      return s;
    }
    if (const auto* ping = envelope.body.ping()) {
      Envelope e;
      Pong pong;
      pong.nonce = ping->nonce;
      e.body.set_pong(pong);
      s.send.push_back(std::move(e));
      return s;
    }
    if (const auto* pong = envelope.body.pong()) {
      if (pong->nonce != 0) {
        s.report = LinkHeard{id_.device_id, id_.epoch, pong->nonce,
                             wall_ms > pong->nonce ? wall_ms - pong->nonce : 0};
      }
      return s;
    }
  }
  s.report = PeerMessage{id_.device_id, std::move(envelope), id_.epoch};
  return s;
}

struct LinkReaderState {
  std::shared_ptr<Reports> reports;
  std::shared_ptr<ReadAhead> ahead = std::make_shared<ReadAhead>();
  rt::Receiver<std::vector<Arrival>> arrivals;
  rt::Sender<std::vector<Arrival>> used;
  rt::JoinHandle<void> reader, opener;
};

LinkReader::LinkReader(const rt::Executor& ex, SecureReceiver rx, LinkId id, LinkReport report)
    : st_(std::make_unique<LinkReaderState>()) {
  st_->reports = std::make_shared<Reports>(std::move(id), std::move(report));
  // Bounded by the bytes read ahead; the loop hands used lists back.
  auto [arrival_tx, arrival_rx] = rt::unbounded_channel<std::vector<Arrival>>();
  auto [used_tx, used_rx] = rt::unbounded_channel<std::vector<Arrival>>();
  st_->arrivals = std::move(arrival_rx);
  st_->used = std::move(used_tx);
  auto transport = rx.transport_ptr();
  auto opening = std::make_shared<Opening>(std::move(rx), st_->reports, std::move(arrival_tx),
                                           std::move(used_rx));
  auto [chunk_tx, chunk_rx] = rt::unbounded_channel<ReadChunk>();
  auto [spare_tx, spare_rx] = rt::unbounded_channel<FrameChunk>();
  st_->opener = rt::spawn(ex, open_chunks(opening, std::move(chunk_rx), std::move(spare_tx)));
  st_->reader = rt::spawn(ex, read_frames(std::move(transport), st_->ahead, std::move(opening),
                                          std::move(chunk_tx), std::move(spare_rx)));
}

LinkReader::LinkReader(LinkReader&&) noexcept = default;
LinkReader& LinkReader::operator=(LinkReader&&) noexcept = default;

LinkReader::~LinkReader() { abort(); }

rt::Receiver<std::vector<LinkArrival>>& LinkReader::arrivals() noexcept { return st_->arrivals; }

void LinkReader::handled(std::vector<LinkArrival>& list) {
  std::size_t bytes = 0;
  for (const auto& a : list) bytes += a.bytes;
  st_->ahead->release(bytes);
  list.clear();
  (void)st_->used.send(std::move(list));
}

void LinkReader::report(LinkEvent event) { st_->reports->send(std::move(event)); }
void LinkReader::end() { st_->reports->end(); }
void LinkReader::link_down() { st_->reports->link_down(); }

void LinkReader::abort() noexcept {
  if (!st_) return;
  st_->reader.abort();
  st_->opener.abort();
}

rt::Task<> LinkReader::stop() {
  abort();
  co_await settled(st_->reader);
  co_await settled(st_->opener);
}

rt::Task<> client_link_pace_task(LinkTaskArgs a) {
  rt::Clock& clock = *a.clock;
  auto shared = link_shared_new(a.channel.sender.sent_total(), clock.now());
  LinkCore core(a.id, shared, a.channel.receiver.received_total(), clock.now());
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  LinkReader reader(ex, std::move(a.channel.receiver), a.id, std::move(a.report));
  rt::JoinHandle<void> sender;
  LinkEnd end{&reader};
  sender = co_await rt::spawn_beside(
      pace_sender_run(std::move(a.channel.sender), shared, std::move(a.inputs), clock));
  end.sender = &sender;
  auto& arrivals = reader.arrivals();

  // Offered without waiting; dropped when the input is full or closed (the
  // next acknowledgement carries the newer total).
  auto offer = [&main = a.main](Envelope e) {
    if (auto tx = main.upgrade()) (void)tx->try_send(std::move(e));
  };

  std::uint64_t received = core.ack().seen;
  PaceInstant next_ping = clock.now();  // the first ping goes at once
  // The read deadline runs from the last frame, not from each turn: the
  // loop's own ticks must not keep a silent peer alive.
  PaceInstant last_frame = clock.now();
  for (;;) {
    const auto& due = core.ack().deadline;
    rt::Deadline ack_at(clock, due.value_or(PaceInstant::max()));
    rt::Deadline ping_at(clock, next_ping);
    rt::Deadline lost_at(clock, last_frame + kReadTimeout);
    const std::size_t which =
        co_await rt::select(gate(due.has_value(), ack_at), ping_at, sender, arrivals, lost_at);
    const PaceInstant now = clock.now();
    if (which == 0) {
      offer(core.on_ack_due(received, now));
    } else if (which == 1) {
      offer(LinkCore::ping(clock.now_ms()));
      next_ping += kPingInterval;
      if (next_ping <= now) next_ping = now + kPingInterval;  // missed ticks are not caught up
    } else if (which == 2) {
      break;  // the sender ended: a write failed or its main input closed
    } else if (which == 3) {
      auto items = arrivals.try_recv();
      if (!items) break;  // the reader ended: end of stream or a failure
      last_frame = now;
      bool end_link = false;
      for (auto& item : *items) {
        received = item.received_total;
        if (auto ack = core.on_frame(received, now)) offer(std::move(*ack));
        if (!item.envelope) continue;
        auto step = core.on_envelope(std::move(*item.envelope), now, clock.now_ms());
        for (auto& e : step.send) offer(std::move(e));
        if (step.report) reader.report(std::move(*step.report));
        if (step.end) {
          reader.end();  // the reader forwards nothing more
          end_link = true;
          break;
        }
      }
      reader.handled(*items);
      if (end_link) break;
    } else {
      if (arrivals.ready()) continue;  // frames came in time; take them first
      break;                           // the peer has been silent too long
    }
  }
  reader.end();
  // Both halves have let go before the owner hears LinkDown: nothing of
  // this link is written or read after it, and no task of it is left
  // waiting.
  sender.abort();
  reader.abort();
  co_await settled(sender);
  co_await reader.stop();
}

}  // namespace link
}  // namespace tamba::core
