// A keystroke-sized envelope over a live link on loopback TCP, from the
// device's input to the computer's receive loop: while large bulk replies
// are in flight, beside the same link idle. The two ends run in processes
// of their own, the computer's started from this program, so neither end's
// threads stand in for the other's. The device's transport counts the bulk
// pieces begun between a keystroke's arrival at the sender and its own
// write: the pacer's promise is at most one. The computer's counts the bulk
// pieces it read after the keystroke was sent and before the keystroke
// itself: what reached the peer ahead of it. Each keystroke carries the
// time it was sent (both processes read the same monotonic clock), and the
// computer reports over a pipe when it read and handed on each keystroke
// and each reply, so the pipe's own delay is in no figure. The slow-path
// run puts a 50 MB/s relay with a shallow buffer between the two, a
// network path narrower than the link's CPU, so the queue forms on the
// device's side as it does on a real network.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "bench/common/spawn_self.hpp"
#include "support/loopback.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::link;
using namespace tamba::core::pace;
namespace asio = boost::asio;
namespace rt = tamba::core::rt;
using asio::ip::tcp;
using tamba::proto::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplyBytes = 1 << 20;
constexpr int kRepliesInFlight = 2;

using tamba::testing::fixed_key;

// Set in the computer's process: "port slow", slow 1 for the slow path.
constexpr const char* kPeerEnv = "TAMBA_BENCH_KEYSTROKE_PEER";
// The computer's reports go to this descriptor.
constexpr int kReportFd = 3;

// A keystroke of a fixed size that carries the time it was sent.
Envelope keystroke(Clock::rep sent_at) {
  Envelope e;
  e.stream = 3;
  tamba::proto::v1::Input in;
  std::vector<std::uint8_t> data(24, '.');
  std::memcpy(data.data(), &sent_at, sizeof sent_at);
  in.data = Bytes(std::move(data));
  e.body.set_input(std::move(in));
  return e;
}

Clock::rep sent_at(const Envelope& e) {
  Clock::rep t = 0;
  const auto* in = e.body.input();
  if (in && in->data.size() >= sizeof t) std::memcpy(&t, in->data.data(), sizeof t);
  return t;
}

// Sealed size of the keystroke's one frame: flags byte, encoding, tag. No
// control frame of the link comes near it, and bulk pieces are far above.
const std::size_t kKeystrokeFrame = 1 + tamba::proto::encode(keystroke(0)).size() + 16;

// A link's transport that counts the bulk pieces it writes and reads and
// notes the keystroke's frame going and coming.
class CountingTransport final : public FrameTransport {
 public:
  explicit CountingTransport(std::unique_ptr<FrameTransport> inner) : inner_(std::move(inner)) {}

  asio::awaitable<FrameRead> read_frame() override { return inner_->read_frame(); }
  asio::awaitable<FrameView> read_frame_view() override {
    auto v = co_await inner_->read_frame_view();
    if (v && v->has_value() && (*v)->size() > 1024) {
      const auto n = read_pieces.load(std::memory_order_relaxed);
      read_times[n % kKept] = Clock::now().time_since_epoch().count();
      read_pieces.store(n + 1, std::memory_order_release);
    }
    if (v && v->has_value() && (*v)->size() == kKeystrokeFrame) {
      read_at.store(Clock::now().time_since_epoch().count());
      read_at_keystroke.store(read_pieces.load());
    }
    co_return v;
  }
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

  // Bulk pieces read that came after `since`, of those read before the
  // keystroke; on the reading strand's side of the keystroke's arrival.
  std::uint64_t read_after(Clock::rep since) const {
    const std::uint64_t end = read_at_keystroke.load();
    std::uint64_t n = 0;
    while (n < end && n < kKept && read_times[(end - 1 - n) % kKept] > since) ++n;
    return n;
  }

  // Writing side: bulk pieces begun, and their count when the keystroke went.
  std::atomic<std::uint64_t> pieces{0};
  std::atomic<std::uint64_t> at_keystroke{0};
  std::atomic<Clock::rep> written_at{0};
  // Reading side: when the keystroke was read.
  std::atomic<Clock::rep> read_at{0};

 private:
  void note(std::span<const std::uint8_t> frame) {
    if (frame.size() > 1024) {
      pieces.fetch_add(1);
    } else if (frame.size() == kKeystrokeFrame) {
      at_keystroke.store(pieces.load());
      written_at.store(Clock::now().time_since_epoch().count());
    }
  }

  static constexpr std::size_t kKept = 4096;
  std::unique_ptr<FrameTransport> inner_;
  std::atomic<std::uint64_t> read_pieces{0}, read_at_keystroke{0};
  std::vector<Clock::rep> read_times = std::vector<Clock::rep>(kKept);
};

// What the computer tells the device about one arrival.
struct Report {
  std::uint8_t reply = 0;    // 1: a whole reply, 0: a keystroke
  Clock::rep read_at = 0;    // the keystroke's frame read
  Clock::rep handed_at = 0;  // the keystroke handed on by the receive loop
  Clock::rep sent_at = 0;    // as the keystroke carried it
  std::uint64_t ahead = 0;   // bulk pieces read between sending and reading
};

void put(const Report& r) {
  for (std::size_t done = 0; done < sizeof r;) {
    const ssize_t n = ::write(kReportFd, reinterpret_cast<const char*>(&r) + done, sizeof r - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

bool get(int fd, Report& r) {
  for (std::size_t done = 0; done < sizeof r;) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + done, sizeof r - done);
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

std::pair<LinkSenders, rt::JoinHandle<void>> start_link(rt::Runtime& runtime, SecureChannel channel,
                                                        std::string name, LinkReport report) {
  auto [tx, inputs] = link_inputs_new();
  LinkTaskArgs args{LinkId{std::move(name), 1}, std::move(channel), std::move(inputs),
                    tx.main.downgrade(), std::move(report)};
  auto task = rt::spawn(runtime.executor(), client_link_pace_task(std::move(args)));
  return {std::move(tx), std::move(task)};
}

// The computer's end, in the process the device starts: a live link that
// reports each keystroke and each whole reply until the device goes.
void BM_KeystrokePeer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  std::istringstream in(std::getenv(kPeerEnv));
  unsigned short port = 0;
  int slow = 0;
  in >> port >> slow;
  for (auto _ : state) {
    rt::Runtime runtime{2, "bench-computer"};
    tcp::socket s(runtime.executor());
    s.open(tcp::v4());
    if (slow) s.set_option(tcp::socket::receive_buffer_size(65536));
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    s.set_option(tcp::no_delay(true));
    auto transport =
        std::make_shared<CountingTransport>(std::make_unique<TcpFrameTransport>(std::move(s)));
    std::mutex mu;
    std::condition_variable cv;
    bool down = false;
    auto report = [&](LinkEvent e) {
      if (std::holds_alternative<LinkDown>(e)) {
        std::lock_guard lk(mu);
        down = true;
        cv.notify_all();
        return;
      }
      const auto* m = std::get_if<PeerMessage>(&e);
      if (!m) return;
      Report r;
      if (m->envelope.body.reply()) {
        r.reply = 1;
      } else if (m->envelope.body.input()) {
        r.handed_at = Clock::now().time_since_epoch().count();
        r.read_at = transport->read_at.load();
        r.sent_at = sent_at(m->envelope);
        r.ahead = transport->read_after(r.sent_at);
      } else {
        return;
      }
      put(r);
    };
    auto [senders, task] = start_link(
        runtime, SecureChannel::make(transport, {fixed_key(2), fixed_key(1)}), "computer", report);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return down; });
    lk.unlock();
    task.abort();
  }
}
const bool kPeerEnd = [] {
  if (std::getenv(kPeerEnv))
    benchmark::RegisterBenchmark("KeystrokePeer", BM_KeystrokePeer)->Iterations(1);
  return true;
}();

// Starts this program again as the computer's end, to connect to `port`
// and report on `report_fd`.
pid_t spawn_peer(unsigned short port, bool slow, int report_fd) {
  return tamba::bench::spawn_self(
      std::string(kPeerEnv) + "=" + std::to_string(port) + " " + (slow ? "1" : "0"),
      "^KeystrokePeer", report_fd, kReportFd);
}

// What the computer reported: keystrokes and whole replies.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t keystrokes = 0;
  std::uint64_t replies = 0;
  Report last;
  bool gone = false;

  void on(const Report& r) {
    std::lock_guard lk(mu);
    if (r.reply) {
      ++replies;
    } else {
      ++keystrokes;
      last = r;
    }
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

// The device's live link on one loopback connection to the computer's
// process, which acknowledges and reports what arrives.
struct LiveLink {
  rt::Runtime runtime{2, "bench-device"};
  std::shared_ptr<CountingTransport> out;
  LinkSenders device;
  Arrivals arrivals;
  rt::JoinHandle<void> device_task;
  std::uint64_t replies_sent = 0;
  Envelope reply;
  int device_fd = -1;  // for the kernel's queue
  pid_t peer = -1;
  int reports = -1;
  std::thread listener;
  std::unique_ptr<SlowPath> path;

  // `rate` in bytes per second limits the way from the device; 0 is none.
  explicit LiveLink(double rate) {
    tcp::acceptor acc(runtime.executor());
    acc.open(tcp::v4());
    if (rate > 0) acc.set_option(tcp::socket::receive_buffer_size(65536));
    acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acc.listen();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    peer = spawn_peer(acc.local_endpoint().port(), rate > 0, fds[1]);
    ::close(fds[1]);
    reports = fds[0];
    pollfd ready{acc.native_handle(), POLLIN, 0};
    if (peer < 0 || ::poll(&ready, 1, 10000) != 1) {
      if (peer > 0) ::kill(peer, SIGKILL);
      throw std::runtime_error("the computer's process did not connect");
    }
    tcp::socket to_peer = acc.accept(), a{runtime.executor()};
    to_peer.set_option(tcp::no_delay(true));
    if (rate > 0) {
      a.connect(acc.local_endpoint());
      tcp::socket relay_in = acc.accept();
      path = std::make_unique<SlowPath>(std::move(relay_in), std::move(to_peer), rate);
    } else {
      a = std::move(to_peer);
    }
    a.set_option(tcp::no_delay(true));
    device_fd = a.native_handle();
    listener = std::thread([this] {
      Report r;
      while (get(reports, r)) arrivals.on(r);
      std::lock_guard lk(arrivals.mu);
      arrivals.gone = true;
      arrivals.cv.notify_all();
    });
    out = std::make_shared<CountingTransport>(std::make_unique<TcpFrameTransport>(std::move(a)));
    auto [tx, task] = start_link(runtime, SecureChannel::make(out, {fixed_key(1), fixed_key(2)}),
                                 "device", nullptr);
    device = std::move(tx);
    device_task = std::move(task);

    tamba::proto::v1::Reply r;
    r.id = 1;
    r.payload = Bytes(std::vector<std::uint8_t>(kReplyBytes, 0x5a));
    reply.body.set_reply(std::move(r));
  }
  // The link going down ends the computer's.
  ~LiveLink() {
    device_task.abort();
    try {
      (void)rt::block_on(runtime.executor(), device_task.join());
    } catch (...) {
    }
    device = {};
    out.reset();  // closes the socket
    path.reset();
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(peer, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(peer, &status, WNOHANG) == 0) {
      ::kill(peer, SIGKILL);
      ::waitpid(peer, &status, 0);
    }
    listener.join();
    ::close(reports);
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
    std::uint64_t ahead = 0;       // bulk pieces begun in between
    std::uint64_t peer_ahead = 0;  // bulk pieces the peer read in between
    double unsent = 0;             // bytes in the device's kernel queue as it starts
  };

  // Nothing when the computer's process is gone.
  std::optional<Trip> keystroke_once() {
    Trip trip;
    std::unique_lock lk(arrivals.mu);
    const std::uint64_t want = arrivals.keystrokes + 1;
    lk.unlock();
    int unsent = 0;
    (void)::ioctl(device_fd, SIOCOUTQNSD, &unsent);
    trip.unsent = unsent;
    const std::uint64_t before = out->pieces.load();
    const auto t0 = Clock::now();
    (void)device.main.try_send(keystroke(t0.time_since_epoch().count()));
    lk.lock();
    arrivals.cv.wait(lk, [&] { return arrivals.keystrokes >= want || arrivals.gone; });
    if (arrivals.keystrokes < want) return std::nullopt;
    const Report& r = arrivals.last;
    auto at = [](Clock::rep t) { return Clock::time_point(Clock::duration(t)); };
    trip.total = at(r.handed_at) - t0;
    trip.to_read = at(r.read_at) - t0;
    trip.peer_ahead = r.ahead;
    trip.ahead = out->at_keystroke.load() - before;
    trip.to_write = at(out->written_at.load()) - t0;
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
  double unsent = 0;
  std::vector<double> total, to_write, to_read, read_to_loop;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (bulk) link.keep_bulk_busy();
    const bool was_busy = link.bulk_in_flight();
    const auto trip = link.keystroke_once();
    if (!trip) {
      state.SkipWithError("the computer's process ended");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(trip->total).count());
    total.push_back(micros(trip->total));
    to_write.push_back(micros(trip->to_write));
    to_read.push_back(micros(trip->to_read));
    read_to_loop.push_back(micros(trip->total - trip->to_read));
    unsent += trip->unsent;
    if (was_busy && link.bulk_in_flight()) ++busy;
    most_ahead = std::max(most_ahead, trip->ahead);
    peer_most = std::max(peer_most, trip->peer_ahead);
    peer_total += trip->peer_ahead;
    ahead_total += trip->ahead;
    ++n;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  percentiles(state, "p", total);
  percentiles(state, "write_p", to_write);
  percentiles(state, "read_p", to_read);
  percentiles(state, "loop_p", read_to_loop);  // from the peer's read to its loop
  state.counters["max_us"] = *std::max_element(total.begin(), total.end());
  state.counters["pieces_ahead_max"] = double(most_ahead);
  state.counters["pieces_ahead_mean"] = double(ahead_total) / double(n);
  state.counters["peer_pieces_ahead_max"] = double(peer_most);
  state.counters["peer_pieces_ahead_mean"] = double(peer_total) / double(n);
  state.counters["kernel_unsent_kB"] = unsent / double(n) / 1024;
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
