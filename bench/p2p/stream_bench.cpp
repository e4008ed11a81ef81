// One QUIC stream on loopback beside a raw TCP connection in the same run,
// the same stream held on the stand-in relay, and the longest gap in the
// received bytes while a loaded connection moves from the relay to the
// direct path. Throughput is in bytes per second; compare the rows.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/standin.hpp"
#include "tamba-core/net/p2p/connect.hpp"
#include "tamba-core/net/p2p/key.hpp"
#include "tamba-core/net/p2p/quic/udp.hpp"
#include "tamba-core/net/p2p/tasks.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-crypto/primitives.hpp"

namespace {
using namespace tamba::core::p2p;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace ip = boost::asio::ip;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 << 10;

struct Pair {
  rt::Runtime runtime{2, "p2p-bench"};
  std::shared_ptr<Endpoint> server, client;
  BiStream out, in;

  template <class T>
  T run(rt::Task<T> t) {
    return rt::block_on(runtime.executor(), std::move(t));
  }

  std::shared_ptr<Endpoint> bind(const std::string& relay, const std::string& pin,
                                 LayerHooks hooks) {
    EndpointConfig cfg;
    cfg.secret_key =
        p2p_secret_key(tamba::crypto::identity_export(tamba::crypto::identity_generate()));
    cfg.alpns = {std::string(kAlpn)};
    cfg.bind = {LocalBindAddr{ip::udp::endpoint(ip::make_address("127.0.0.1"), 0), 8}};
    if (!relay.empty()) {
      cfg.relays = {RelayConfig{relay, std::nullopt, std::nullopt}};
      cfg.pins = {*relay_digest_bytes(pin)};
    }
    hooks.loopback_candidates = true;
    cfg.hooks = hooks;
    return *run(default_quic_layer()->bind(std::move(cfg)));
  }

  static rt::Task<BiStream> accept_stream(std::shared_ptr<Endpoint> ep) {
    auto in = co_await ep->accept();
    auto conn = co_await in->complete();
    auto s = co_await (*conn)->accept_bi();
    keep_alive().push_back(*conn);
    co_return std::move(s).value();
  }
  static std::vector<std::shared_ptr<Connection>>& keep_alive() {
    static std::vector<std::shared_ptr<Connection>> v;
    return v;
  }

  // relay empty: direct by address.
  Pair(const std::string& relay = "", const std::string& pin = "", LayerHooks hooks = {}) {
    server = bind(relay, pin, {});
    client = bind(relay, pin, hooks);
    if (!relay.empty()) {
      relayed = true;
      for (auto w = server->addrs(); w.get().size() < 2;) std::this_thread::sleep_for(1ms);
    }
    auto accepted = rt::spawn(runtime.executor(), accept_stream(server));
    PeerAddr peer{server->id(), relay, {}};
    if (relay.empty()) peer.direct = {server->local_endpoints().front()};
    auto conn = *run(client->connect(peer, std::string(kAlpn)));
    keep_alive().push_back(conn);
    paths = conn->paths();
    auto opened = run(conn->open_bi());
    out = std::move(opened).value();
    std::vector<std::uint8_t> hello(1, 0);
    (void)run(out.send->write(hello));
    in = run(accepted.join());
    std::uint8_t b;
    (void)run(in.recv->read_some({&b, 1}));
  }
  ~Pair() {
    keep_alive().clear();
    run(client->close());
    run(server->close());
  }

  // The longest gap between two reads, the longest one that overlaps the
  // moment the dialer moved to the direct path (within 50 ms of it), the
  // one the move itself fell in (ended by the first read that saw the
  // direct path), and the longest in the 50 ms after the move, while the
  // new path's window grows.
  struct Gaps {
    Steady::duration worst{}, at_move{}, switched{}, after{};
  };
  // Sends `total` bytes.
  Gaps move(std::size_t total) {
    auto sender = rt::spawn(runtime.executor(), [](SendStream* s, std::size_t n) -> rt::Task<> {
      std::vector<std::uint8_t> chunk(kChunk, 0x5a);
      for (std::size_t sent = 0; sent < n; sent += kChunk) (void)co_await s->write(chunk);
    }(out.send.get(), total));
    std::vector<std::pair<Steady::time_point, Steady::time_point>> gaps;
    std::optional<Steady::time_point> moved_at;
    Steady::duration switched{};
    auto worst = run(
        [](RecvStream* r, std::size_t n, auto* gaps, auto* moved_at, auto* switched,
           const rt::WatchReceiver<std::vector<PathInfo>>* paths) -> rt::Task<Steady::duration> {
          std::vector<std::uint8_t> buf(kChunk);
          Steady::duration worst{};
          auto last = Steady::now();
          for (std::size_t got = 0; got < n;) {
            auto k = co_await r->read_some(buf);
            if (!k || *k == 0) break;
            got += *k;
            const auto now = Steady::now();
            worst = std::max(worst, now - last);
            if (now - last > 1ms) gaps->emplace_back(last, now);
            if (!*moved_at && paths && p2p_route_kind(paths->get()) == "direct") {
              *moved_at = now;
              *switched = now - last;
            }
            last = now;
          }
          co_return worst;
        }(in.recv.get(), (total + kChunk - 1) / kChunk * kChunk, &gaps, &moved_at, &switched,
                                                                  relayed ? &paths : nullptr));
    run(sender.join());
    Gaps out{worst, {}, switched, {}};
    if (moved_at)
      for (const auto& [from, to] : gaps) {
        if (from <= *moved_at + 50ms && to >= *moved_at - 50ms)
          out.at_move = std::max(out.at_move, to - from);
        if (from >= *moved_at && from <= *moved_at + 50ms)
          out.after = std::max(out.after, to - from);
      }
    return out;
  }
  rt::WatchReceiver<std::vector<PathInfo>> paths;
  bool relayed = false;
};

// The whole process's CPU time (every thread's) against the wall clock
// while the loop ran: cores busy, and CPU nanoseconds per byte moved, which
// a loaded machine disturbs less than the throughput.
struct CpuUse {
  Steady::time_point wall = Steady::now();
  double cpu = seconds();
  static double seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
  }
  void report(benchmark::State& state, std::size_t bytes) const {
    const double busy = seconds() - cpu;
    const double wall_s = std::chrono::duration<double>(Steady::now() - wall).count();
    state.counters["cores"] = wall_s > 0 ? busy / wall_s : 0;
    state.counters["cpu_ns_per_byte"] = bytes ? busy * 1e9 / double(bytes) : 0;
  }
};

tamba::testing::StandIn& relay() {
  static tamba::testing::StandIn r = tamba::testing::StandIn::python("standins/relay.py");
  return r;
}
std::string relay_url() { return "https://127.0.0.1:" + std::to_string(relay().port()) + "/"; }
std::string relay_pin() { return relay().preamble().at(0).substr(4); }

void BM_TcpLoopback(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  boost::asio::io_context io;
  ip::tcp::acceptor acc(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  std::vector<std::uint8_t> chunk(kChunk, 0x5a), buf(kChunk);
  const CpuUse cpu;
  for (auto _ : state) {
    std::thread w([&] {
      for (std::size_t s = 0; s < total; s += kChunk)
        boost::asio::write(a, boost::asio::buffer(chunk));
    });
    for (std::size_t got = 0; got < total;) got += b.read_some(boost::asio::buffer(buf));
    w.join();
  }
  cpu.report(state, state.iterations() * total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TcpLoopback)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the datagram system calls carried while the loop ran: segments per
// send (GSO) and per receive (GRO), and receive calls that found nothing.
struct UdpCalls {
  std::uint64_t send_calls, sent, recv_calls, received, recv_empty;
  static UdpCalls now() {
    auto& c = tamba::core::p2p::quic::udp_counters();
    return {c.send_calls.load(), c.sent.load(), c.recv_calls.load(), c.received.load(),
            c.recv_empty.load()};
  }
  void report(benchmark::State& state, const UdpCalls& before) const {
    auto per = [](std::uint64_t n, std::uint64_t d) { return d ? double(n) / double(d) : 0.0; };
    state.counters["seg_per_send"] = per(sent - before.sent, send_calls - before.send_calls);
    state.counters["seg_per_recv"] =
        per(received - before.received, recv_calls - before.recv_calls);
    state.counters["empty_recv_per_recv"] =
        per(recv_empty - before.recv_empty, recv_calls - before.recv_calls);
  }
};

void BM_QuicDirect(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  Pair p;
  const auto calls = UdpCalls::now();
  const CpuUse cpu;
  for (auto _ : state) p.move(total);
  cpu.report(state, state.iterations() * total);
  UdpCalls::now().report(state, calls);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_QuicDirect)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicRelayOnly(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  LayerHooks hooks;
  hooks.relay_only = true;
  Pair p(relay_url(), relay_pin(), hooks);
  for (auto _ : state) p.move(total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_QuicRelayOnly)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A stream in full flow when the direct path opens: the longest pause in
// the received bytes, in milliseconds, across the move; the pause the
// move fell in and the longest one after it, as the worst of the moves
// and as the number of moves where either passed 30 ms.
void BM_MigrationStall(benchmark::State& state) {
  double worst_ms = 0, move_ms = 0, switch_ms = 0, after_ms = 0, over = 0;
  bool moved = true;
  auto ms = [](Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    LayerHooks hooks;
    hooks.direct_delay = 300ms;
    Pair p(relay_url(), relay_pin(), hooks);
    const auto gaps = p.move(24u << 20);
    worst_ms = std::max(worst_ms, ms(gaps.worst));
    move_ms = std::max(move_ms, ms(gaps.at_move));
    switch_ms = std::max(switch_ms, ms(gaps.switched));
    after_ms = std::max(after_ms, ms(gaps.after));
    if (std::max(gaps.switched, gaps.after) > 30ms) ++over;
    moved = moved && p2p_route_kind(p.paths.get()) == "direct";
  }
  state.counters["max_gap_ms"] = worst_ms;
  state.counters["move_gap_ms"] = move_ms;
  state.counters["switch_gap_ms"] = switch_ms;
  state.counters["after_move_gap_ms"] = after_ms;
  state.counters["moves_over_30ms"] = over;
  state.counters["moved"] = moved ? 1 : 0;
}
BENCHMARK(BM_MigrationStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
