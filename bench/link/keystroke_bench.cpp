// A keystroke-sized envelope over a live link on loopback TCP, from the
// sender's input to the peer's receive loop: while large bulk replies are
// in flight, beside the same link idle. The link's sending transport counts
// the bulk pieces begun between a keystroke's arrival at the sender and its
// own write: the pacer's promise is at most one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "tamba-core/link/receive.hpp"
#include "tamba-core/rt/rt.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
namespace asio = boost::asio;
namespace rt = tamba::rt;
using asio::ip::tcp;
using tamba::proto::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplyBytes = 1 << 20;
constexpr int kRepliesInFlight = 2;

noise::CipherKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return noise::CipherKey(k);
}

Envelope keystroke() {
  Envelope e;
  e.stream = 3;
  tamba::proto::v1::Input in;
  in.data = Bytes::copy(std::string_view("a keystroke of 24 bytes."));
  e.body.set_input(std::move(in));
  return e;
}

// Sealed size of the keystroke's one frame: flags byte, encoding, tag. No
// control frame of the link comes near it, and bulk pieces are far above.
const std::size_t kKeystrokeFrame = 1 + tamba::proto::encode(keystroke()).size() + 16;

// The sending side's transport, counting the bulk pieces it begins to write
// and noting the count when a keystroke goes.
class CountingTransport final : public FrameTransport {
 public:
  explicit CountingTransport(std::unique_ptr<FrameTransport> inner) : inner_(std::move(inner)) {}

  asio::awaitable<FrameRead> read_frame() override { return inner_->read_frame(); }
  asio::awaitable<FrameView> read_frame_view() override { return inner_->read_frame_view(); }
  asio::awaitable<tamba::Result<void>> write_frame(std::span<const std::uint8_t> frame) override {
    if (frame.size() > 1024) {
      pieces.fetch_add(1);
    } else if (frame.size() == kKeystrokeFrame) {
      at_keystroke.store(pieces.load());
    }
    return inner_->write_frame(frame);
  }
  tamba::Result<void> close_write() override { return inner_->close_write(); }

  std::atomic<std::uint64_t> pieces{0};
  std::atomic<std::uint64_t> at_keystroke{0};

 private:
  std::unique_ptr<FrameTransport> inner_;
};

// What the peer's receive loop hands on: keystrokes and whole replies.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t keystrokes = 0;
  std::uint64_t replies = 0;

  void on(LinkEvent e) {
    const auto* m = std::get_if<PeerMessage>(&e);
    if (!m) return;
    std::lock_guard lk(mu);
    if (m->envelope.body.input()) ++keystrokes;
    if (m->envelope.body.reply()) ++replies;
    cv.notify_all();
  }
};

// Two live links on the ends of one loopback connection: the device sends,
// the peer acknowledges and reports what arrives.
struct LiveLink {
  rt::Runtime runtime{2, "bench-link"};
  std::shared_ptr<CountingTransport> out;
  LinkSenders device, peer;
  Arrivals arrivals;
  rt::JoinHandle<void> device_task, peer_task;
  std::uint64_t replies_sent = 0;
  Envelope reply;

  LiveLink() {
    tcp::socket a{runtime.executor()}, b{runtime.executor()};
    tcp::acceptor acc(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acc.local_endpoint());
    b = acc.accept();
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    out = std::make_shared<CountingTransport>(std::make_unique<TcpFrameTransport>(std::move(a)));
    device_task = start(SecureChannel::make(out, {key(1), key(2)}), device, "device", nullptr);
    peer_task = start(
        SecureChannel::make(std::make_shared<TcpFrameTransport>(std::move(b)), {key(2), key(1)}),
        peer, "peer", &arrivals);

    tamba::proto::v1::Reply r;
    r.id = 1;
    r.payload = Bytes(std::vector<std::uint8_t>(kReplyBytes, 0x5a));
    reply.body.set_reply(std::move(r));
  }
  ~LiveLink() {
    device_task.abort();
    peer_task.abort();
  }

  rt::JoinHandle<void> start(SecureChannel channel, LinkSenders& senders, std::string name,
                             Arrivals* to) {
    auto [tx, inputs] = link_inputs_new();
    senders = std::move(tx);
    LinkReport report;
    if (to) report = [to](LinkEvent e) { to->on(std::move(e)); };
    LinkTaskArgs args{LinkId{std::move(name), 1}, std::move(channel), std::move(inputs),
                      senders.main.downgrade(), std::move(report)};
    return rt::spawn(runtime.executor(), client_link_pace_task(std::move(args)));
  }

  // Keeps large replies queued for bulk sending.
  void keep_bulk_busy() {
    std::uint64_t done;
    {
      std::lock_guard lk(arrivals.mu);
      done = arrivals.replies;
    }
    while (replies_sent < done + kRepliesInFlight) {
      (void)device.main.try_send(reply);
      ++replies_sent;
    }
  }

  bool bulk_in_flight() {
    std::lock_guard lk(arrivals.mu);
    return arrivals.replies < replies_sent;
  }

  // One keystroke from the sender's input to the peer's loop; the bulk
  // pieces begun in between go to `ahead`.
  Clock::duration keystroke_once(std::uint64_t& ahead) {
    std::unique_lock lk(arrivals.mu);
    const std::uint64_t want = arrivals.keystrokes + 1;
    lk.unlock();
    const std::uint64_t before = out->pieces.load();
    const auto t0 = Clock::now();
    (void)device.main.try_send(keystroke());
    lk.lock();
    arrivals.cv.wait(lk, [&] { return arrivals.keystrokes >= want; });
    const auto t1 = Clock::now();
    ahead = out->at_keystroke.load() - before;
    return t1 - t0;
  }
};

void run(benchmark::State& state, bool bulk) {
  LiveLink link;
  std::uint64_t most_ahead = 0, ahead_total = 0, busy = 0, n = 0;
  std::vector<double> micros;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (bulk) link.keep_bulk_busy();
    const bool was_busy = link.bulk_in_flight();
    std::uint64_t ahead = 0;
    const auto d = link.keystroke_once(ahead);
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    micros.push_back(std::chrono::duration<double, std::micro>(d).count());
    if (was_busy && link.bulk_in_flight()) ++busy;
    most_ahead = std::max(most_ahead, ahead);
    ahead_total += ahead;
    ++n;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, std::size_t(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.counters["pieces_ahead_max"] = double(most_ahead);
  state.counters["pieces_ahead_mean"] = double(ahead_total) / double(n);
  state.counters["bulk_busy_share"] = double(busy) / double(n);
  std::lock_guard lk(link.arrivals.mu);
  state.counters["bulk_MBps"] = double(link.arrivals.replies) * kReplyBytes / 1e6 / wall;
}

void BM_Keystroke_BesideBulk(benchmark::State& state) { run(state, true); }
void BM_Keystroke_Idle(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_Keystroke_BesideBulk)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_Keystroke_Idle)->UseManualTime()->Iterations(2000);

}  // namespace
