// A keystroke-sized envelope over a live link on loopback TCP, from the
// sender's input to the peer's receive loop: while large bulk replies are
// in flight, beside the same link idle. The link's sending transport counts
// the bulk pieces begun between a keystroke's arrival at the sender and its
// own write: the pacer's promise is at most one; the peer's counts those it
// read between the keystroke's sending and its arrival. The kernel's queues at
// that moment (unsent on the device's socket, unread on the peer's) and the
// times to the device's write and to the peer's read show where the
// keystroke waits. The slow-path run puts a 50 MB/s relay with a shallow
// buffer between the two, a network path narrower than the link's CPU, so
// the queue forms on the device's side as it does on a real network.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback.hpp"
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

using tamba::testing::fixed_key;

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
  asio::awaitable<FrameView> read_frame_view() override {
    auto v = co_await inner_->read_frame_view();
    if (v && v->has_value() && (*v)->size() > 1024) read_pieces.fetch_add(1);
    if (v && v->has_value() && (*v)->size() == kKeystrokeFrame) {
      read_at.store(Clock::now().time_since_epoch().count());
      read_at_keystroke.store(read_pieces.load());
    }
    co_return v;
  }
  std::atomic<Clock::rep> read_at{0};
  // On the peer's side: bulk pieces read, and their count when the
  // keystroke was read.
  std::atomic<std::uint64_t> read_pieces{0}, read_at_keystroke{0};
  bool frame_ready() const noexcept override { return inner_->frame_ready(); }
  void set_more_follows(bool more) noexcept override { inner_->set_more_follows(more); }
  asio::awaitable<tamba::Result<void>> write_frame(std::span<const std::uint8_t> frame) override {
    note(frame);
    return inner_->write_frame(frame);
  }
  // The sender's gathered writes stay whole, as in the product.
  asio::awaitable<tamba::Result<void>> write_frames(
      std::span<const std::span<const std::uint8_t>> frames) override {
    for (const auto& f : frames) note(f);
    return inner_->write_frames(frames);
  }
  tamba::Result<void> close_write() override { return inner_->close_write(); }

  std::atomic<std::uint64_t> pieces{0};
  std::atomic<std::uint64_t> at_keystroke{0};
  std::atomic<Clock::rep> written_at{0};

 private:
  void note(std::span<const std::uint8_t> frame) {
    if (frame.size() > 1024) {
      pieces.fetch_add(1);
    } else if (frame.size() == kKeystrokeFrame) {
      at_keystroke.store(pieces.load());
      written_at.store(Clock::now().time_since_epoch().count());
    }
  }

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

// A one-way rate limit between two sockets: what comes from the device
// goes on to the peer at `rate` bytes per second; the way back is free.
// Its receiving socket has a small buffer, like a router's, so the backlog
// stays on the device's side.
struct SlowPath {
  tcp::socket from_device, to_peer;
  std::thread up, down;

  SlowPath(tcp::socket from, tcp::socket to, double rate)
      : from_device(std::move(from)), to_peer(std::move(to)) {
    up = std::thread([this, rate] { pump(from_device, to_peer, rate); });
    down = std::thread([this] { pump(to_peer, from_device, 0); });
  }
  ~SlowPath() {
    boost::system::error_code ec;
    from_device.shutdown(tcp::socket::shutdown_both, ec);
    to_peer.shutdown(tcp::socket::shutdown_both, ec);
    up.join();
    down.join();
  }

  static void pump(tcp::socket& in, tcp::socket& out, double rate) {
    std::vector<std::uint8_t> buf(16384);
    const auto start = Clock::now();
    double moved = 0;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = in.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asio::write(out, asio::buffer(buf.data(), n), ec);
      if (ec) return;
      moved += double(n);
      if (rate > 0)
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(moved / rate)));
    }
  }
};

// Two live links on the ends of one loopback connection: the device sends,
// the peer acknowledges and reports what arrives.
struct LiveLink {
  rt::Runtime runtime{2, "bench-link"};
  std::shared_ptr<CountingTransport> out, in;
  LinkSenders device, peer;
  Arrivals arrivals;
  rt::JoinHandle<void> device_task, peer_task;
  std::uint64_t replies_sent = 0;
  Envelope reply;
  int device_fd = -1, peer_fd = -1;  // for the kernel's queue sizes
  std::unique_ptr<SlowPath> path;

  // `rate` in bytes per second limits the way from the device; 0 is none.
  explicit LiveLink(double rate) {
    tcp::socket a{runtime.executor()}, b{runtime.executor()};
    tcp::acceptor acc(runtime.executor());
    acc.open(tcp::v4());
    if (rate > 0) acc.set_option(tcp::socket::receive_buffer_size(65536));
    acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acc.listen();
    a.connect(acc.local_endpoint());
    if (rate > 0) {
      tcp::socket relay_in = acc.accept(), relay_out{runtime.executor()};
      relay_out.connect(acc.local_endpoint());
      b = acc.accept();
      relay_out.set_option(tcp::no_delay(true));
      path = std::make_unique<SlowPath>(std::move(relay_in), std::move(relay_out), rate);
    } else {
      b = acc.accept();
    }
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    device_fd = a.native_handle();
    peer_fd = b.native_handle();
    out = std::make_shared<CountingTransport>(std::make_unique<TcpFrameTransport>(std::move(a)));
    device_task =
        start(SecureChannel::make(out, {fixed_key(1), fixed_key(2)}), device, "device", nullptr);
    in = std::make_shared<CountingTransport>(std::make_unique<TcpFrameTransport>(std::move(b)));
    peer_task =
        start(SecureChannel::make(in, {fixed_key(2), fixed_key(1)}), peer, "peer", &arrivals);

    tamba::proto::v1::Reply r;
    r.id = 1;
    r.payload = Bytes(std::vector<std::uint8_t>(kReplyBytes, 0x5a));
    reply.body.set_reply(std::move(r));
  }
  ~LiveLink() {
    device_task.abort();
    peer_task.abort();
    path.reset();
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

  // One keystroke from the sender's input to the peer's loop.
  struct Trip {
    Clock::duration total, to_write, to_read;
    std::uint64_t ahead = 0;        // bulk pieces begun in between
    std::uint64_t peer_ahead = 0;   // bulk pieces the peer read in between
    double unsent = 0, unread = 0;  // bytes in the kernel's queues as it starts
  };

  Trip keystroke_once() {
    Trip trip;
    std::unique_lock lk(arrivals.mu);
    const std::uint64_t want = arrivals.keystrokes + 1;
    lk.unlock();
    int unsent = 0, unread = 0;
    (void)::ioctl(device_fd, SIOCOUTQNSD, &unsent);
    (void)::ioctl(peer_fd, SIOCINQ, &unread);
    trip.unsent = unsent;
    trip.unread = unread;
    const std::uint64_t before = out->pieces.load();
    const std::uint64_t peer_before = in->read_pieces.load();
    const auto t0 = Clock::now();
    (void)device.main.try_send(keystroke());
    lk.lock();
    arrivals.cv.wait(lk, [&] { return arrivals.keystrokes >= want; });
    trip.total = Clock::now() - t0;
    trip.ahead = out->at_keystroke.load() - before;
    trip.peer_ahead = in->read_at_keystroke.load() - peer_before;
    trip.to_write = Clock::time_point(Clock::duration(out->written_at.load())) - t0;
    trip.to_read = Clock::time_point(Clock::duration(in->read_at.load())) - t0;
    return trip;
  }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The 50th and 99th percentiles of `v` under `name`.
void percentiles(benchmark::State& state, const std::string& name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  state.counters[name + "50_us"] = v[v.size() / 2];
  state.counters[name + "99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void run(benchmark::State& state, bool bulk, double rate) {
  LiveLink link(rate);
  std::uint64_t most_ahead = 0, ahead_total = 0, busy = 0, n = 0, peer_most = 0, peer_total = 0;
  double unsent = 0, unread = 0;
  std::vector<double> total, to_write, to_read;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (bulk) link.keep_bulk_busy();
    const bool was_busy = link.bulk_in_flight();
    const auto trip = link.keystroke_once();
    state.SetIterationTime(std::chrono::duration<double>(trip.total).count());
    total.push_back(micros(trip.total));
    to_write.push_back(micros(trip.to_write));
    to_read.push_back(micros(trip.to_read));
    unsent += trip.unsent;
    unread += trip.unread;
    if (was_busy && link.bulk_in_flight()) ++busy;
    most_ahead = std::max(most_ahead, trip.ahead);
    peer_most = std::max(peer_most, trip.peer_ahead);
    peer_total += trip.peer_ahead;
    ahead_total += trip.ahead;
    ++n;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  percentiles(state, "p", total);
  percentiles(state, "write_p", to_write);
  percentiles(state, "read_p", to_read);
  state.counters["max_us"] = *std::max_element(total.begin(), total.end());
  state.counters["pieces_ahead_max"] = double(most_ahead);
  state.counters["pieces_ahead_mean"] = double(ahead_total) / double(n);
  state.counters["peer_pieces_ahead_max"] = double(peer_most);
  state.counters["peer_pieces_ahead_mean"] = double(peer_total) / double(n);
  state.counters["kernel_unsent_kB"] = unsent / double(n) / 1024;
  state.counters["kernel_unread_kB"] = unread / double(n) / 1024;
  state.counters["bulk_busy_share"] = double(busy) / double(n);
  std::lock_guard lk(link.arrivals.mu);
  state.counters["bulk_MBps"] = double(link.arrivals.replies) * kReplyBytes / 1e6 / wall;
}

constexpr double kSlowPath = 50e6;

void BM_Keystroke_BesideBulk(benchmark::State& state) { run(state, true, 0); }
void BM_Keystroke_Idle(benchmark::State& state) { run(state, false, 0); }
void BM_Keystroke_BesideBulk_SlowPath(benchmark::State& state) { run(state, true, kSlowPath); }
void BM_Keystroke_Idle_SlowPath(benchmark::State& state) { run(state, false, kSlowPath); }

BENCHMARK(BM_Keystroke_BesideBulk)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_Keystroke_Idle)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_Keystroke_BesideBulk_SlowPath)->UseManualTime()->Iterations(500);
BENCHMARK(BM_Keystroke_Idle_SlowPath)->UseManualTime()->Iterations(500);

}  // namespace
