// Streams over a live link on loopback TCP: one stream of 256 MB and 8
// streams side by side, from a multiplexer through the paced sender and the
// receive loop to a receiving end that grants 4 MiB of credit. Beside them,
// on the same bytes: raw TCP loopback, and bare libsodium sealing them on
// one core in stream-sized pieces (the limit of a link's single sender).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/net/mux/handle.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace tamba::core::mux;
namespace rt = tamba::core::rt;
namespace asio = boost::asio;
using asio::ip::tcp;
using tamba::proto::Bytes;
namespace v1 = tamba::proto::v1;

// A multiple of kWrite, and it must stay one: the raw TCP loops count in whole kWrite steps. Split
// over 8 streams it gives 32 MiB each, or 32 full writes.
constexpr std::uint64_t kTotal = 256ull << 20;
constexpr std::size_t kWrite = 1 << 20;
constexpr std::uint64_t kPeerWindow = 4194304;

// sodium_init() returns 0 the first time, 1 if already initialised and -1 on failure, so 1 counts
// as ready too.
const bool kSodiumReady = sodium_init() >= 0;

using tamba::testing::fixed_key;

// Built on the first call and kept for the process, so the writers and the bare benchmarks read
// the same 1 MiB and its filling is done once.
const Bytes& source() {
  static const Bytes bytes = [] {
    std::vector<std::uint8_t> v(kWrite);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131);
    return Bytes(std::move(v));
  }();
  return bytes;
}

// The receiving end: accepts every Open, credits as bytes arrive, counts.
struct Receiving {
  LinkSenders senders;
  // Per stream id, the highest byte offset seen and the offset last credited. Entries are never
  // erased. Only on() touches them, so they need no lock, unlike total, which is also read from
  // outside.
  std::map<std::uint32_t, std::uint64_t> received, credited;
  std::atomic<std::uint64_t> total{0};
  rt::WatchSender<std::uint64_t> progress{0};

  void on(const Envelope& env) {
    if (env.stream == 0) return;
    Envelope out;
    out.stream = env.stream;
    if (const auto* open = env.body.open()) {
      (void)open;
      v1::StreamAccept a;
      a.window = static_cast<std::uint32_t>(kPeerWindow);
      out.body.set_stream_accept(std::move(a));
      (void)senders.main.try_send(std::move(out));
    } else if (const auto* d = env.body.stream_data()) {
      auto& got = received[env.stream];
      // Keeps a high mark, so a piece that ends below it cannot move it back. A piece at offset
      // 32768 with 32768 bytes brings it to 65536.
      got = std::max(got, d->offset + d->data.size());
      auto& cr = credited[env.stream];
      // Credit goes out after each further 1 MiB, well before the 4 MiB window is used up: with 0
      // credited and 1 MiB received, the new limit is 5 MiB. A fin is answered at once, however
      // little came since the last credit.
      if (got - cr >= kPeerWindow / 4 || d->fin) {
        cr = got;
        v1::StreamCredit c;
        c.limit = got + kPeerWindow;
        c.received = got;
        c.fin = d->fin;
        out.body.set_stream_credit(std::move(c));
        (void)senders.main.try_send(std::move(out));
      }
      // The waiting bench thread is woken once a MiB, not for every piece.
      const std::uint64_t before = total.fetch_add(d->data.size());
      // Compares whole MiB counts before and after the piece: 1040000 plus 32768 goes from 0 to 1
      // and wakes. The awaited totals are multiples of 256 MiB, so the piece that reaches one also
      // crosses a MiB line and its wake-up is not skipped.
      if ((before >> 20) != ((before + d->data.size()) >> 20))
        progress.send(before + d->data.size());
    }
  }
};

// Two links' ends over one loopback connection, each on its own strand.
struct LiveLink {
  // Declared first so that it is destroyed last, after the mux, the senders and the join handles.
  rt::Runtime runtime{4, "bench"};
  std::shared_ptr<Mux> mux;
  // The mux and the link task get downgraded senders; the full ones stay here for as long as the
  // link lives.
  LinkSenders device;
  std::shared_ptr<Receiving> peer = std::make_shared<Receiving>();
  rt::JoinHandle<void> device_task, peer_task;

  explicit LiveLink(bool data_on_second) : mux(Mux::create(rt::system_clock(), data_on_second)) {
    auto [a, b] = tamba::testing::loopback_pair(runtime.executor());
    auto ca = SecureChannel::make(std::make_shared<TcpFrameTransport>(std::move(a)),
                                  {fixed_key(1), fixed_key(2)});
    // The same two keys in the opposite order, so that the two ends match.
    auto cb = SecureChannel::make(std::make_shared<TcpFrameTransport>(std::move(b)),
                                  {fixed_key(2), fixed_key(1)});

    auto [dtx, drx] = link_inputs_new();
    device = std::move(dtx);
    mux->set_link({device.main.downgrade(), device.second.downgrade(), device.bulk.downgrade()}, 1,
                  1);
    // The callback lives inside the task, so it holds the mux weakly; once the mux is gone, lock()
    // gives null and the event is dropped.
    std::weak_ptr<Mux> weak = mux;
    device_task =
        rt::spawn(runtime.executor(),
                  client_link_pace_task({LinkId{"computer", 1}, std::move(ca), std::move(drx),
                                         device.main.downgrade(),
                                         [weak](LinkEvent e) {
                                           auto m = weak.lock();
                                           auto* msg = std::get_if<PeerMessage>(&e);
                                           if (m && msg && msg->envelope.stream != 0)
                                             m->dispatch(msg->envelope.stream, msg->envelope);
                                         },
                                         &rt::system_clock()}));

    auto [ptx, prx] = link_inputs_new();
    // Must be set before peer_task starts, because on() answers through these senders as soon as
    // the first Open arrives on a runtime thread.
    peer->senders = std::move(ptx);
    // Receiving owns the senders of the link that this callback serves; a strong pointer here
    // would let the task keep them alive.
    std::weak_ptr<Receiving> weak_peer = peer;
    peer_task = rt::spawn(runtime.executor(),
                          client_link_pace_task({LinkId{"device", 1}, std::move(cb), std::move(prx),
                                                 peer->senders.main.downgrade(),
                                                 [weak_peer](LinkEvent e) {
                                                   auto p = weak_peer.lock();
                                                   auto* msg = std::get_if<PeerMessage>(&e);
                                                   if (p && msg) p->on(msg->envelope);
                                                 },
                                                 &rt::system_clock()}));
  }
  ~LiveLink() {
    device_task.abort();
    peer_task.abort();
  }
};

// Takes the handle by value, so the coroutine frame keeps it alive across every suspension. The
// result is false if the open, a write or the finish fails.
rt::Task<bool> write_stream(std::shared_ptr<StreamHandle> h, std::uint64_t bytes) {
  if (!(co_await h->open_result())) co_return false;
  for (std::uint64_t at = 0; at < bytes; at += kWrite) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWrite, bytes - at));
    if (!(co_await h->write(source().slice(0, n)))) co_return false;
  }
  co_return h->finish().ok();
}

// total decides and progress only wakes, so a target already met returns without waiting. total is
// held by reference and must outlive the task.
rt::Task<void> until_received(rt::WatchReceiver<std::uint64_t> rx,
                              const std::atomic<std::uint64_t>& total, std::uint64_t want) {
  while (total.load() < want) co_await rx.changed();
}

void streams_over_link(benchmark::State& state, bool data_on_second) {
  const int streams = static_cast<int>(state.range(0));
  LiveLink link(data_on_second);
  // Ids run on across iterations. A reused id would meet its old high mark in Receiving and get no
  // credit until it passed that mark or sent its fin.
  std::uint32_t next_id = 1;
  std::uint64_t want = 0;
  bool failed = false;
  for (auto _ : state) {
    // total is never reset, so the target grows with it: 256 MiB after the first iteration, 512
    // MiB after the second.
    want += kTotal;
    std::vector<rt::JoinHandle<bool>> writers;
    for (int i = 0; i < streams; ++i) {
      auto h = link.mux->open_stream(next_id++, stream_open_request("fs.write", {}));
      if (!h) {
        failed = true;
        break;
      }
      writers.push_back(rt::spawn(link.runtime.executor(),
                                  write_stream(std::make_shared<StreamHandle>(std::move(*h)),
                                               kTotal / static_cast<std::uint64_t>(streams))));
    }
    // Waits for the receiving end's count, so the time covers delivery and not just handing the
    // bytes to the mux.
    rt::block_on(link.runtime.executor(),
                 until_received(link.peer->progress.subscribe(), link.peer->total, want));
    for (auto& w : writers)
      if (!rt::block_on(link.runtime.executor(), w.join())) failed = true;
  }
  if (failed) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Streams_LiveLink(benchmark::State& state) { streams_over_link(state, false); }
void BM_Streams_LiveLinkSecondInput(benchmark::State& state) { streams_over_link(state, true); }

// The same bytes sealed by bare libsodium on one core, a 32 KiB piece at a
// time as the streams cut them.
void BM_Streams_LibsodiumSealOneCore(benchmark::State& state) {
  if (!kSodiumReady) state.SkipWithError("sodium");
  // Sealing appends an authentication tag, so the output needs ABYTES more than the piece.
  std::vector<std::uint8_t> sealed(kStreamPieceMax + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::uint8_t k[32] = {1};
  std::uint8_t nonce[12] = {};
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kTotal; at += kStreamPieceMax) {
      // The counter fills the last 8 of the 12 nonce bytes and is not reset between iterations, so
      // each seal under this key has its own nonce.
      std::memcpy(nonce + 4, &n, 8);
      ++n;
      unsigned long long len = 0;
      // The offset wraps within the 1 MiB source. As 1 MiB is a whole number of pieces, the last
      // one ends exactly at the buffer's end.
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, source().data() + at % kWrite,
                                                kStreamPieceMax, nullptr, 0, nullptr, nonce, k);
      benchmark::DoNotOptimize(sealed.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Raw TCP loopback moving the same bytes, sender and receiver on two threads.
void BM_Streams_RawTcp(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = tamba::testing::loopback_pair(io, false);
  std::vector<std::uint8_t> in(kWrite);
  for (auto _ : state) {
    // The reader needs its own thread: with nobody reading, the blocking writes would stop once
    // the socket buffers were full.
    std::thread reader([&] {
      for (std::uint64_t at = 0; at < kTotal; at += kWrite) asio::read(b, asio::buffer(in));
    });
    for (std::uint64_t at = 0; at < kTotal; at += kWrite)
      asio::write(a, asio::buffer(source().data(), kWrite));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Wall-clock time, because the work runs on the runtime's threads and the benchmark thread mostly
// waits.
BENCHMARK(BM_Streams_LiveLink)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streams_LiveLinkSecondInput)
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streams_RawTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
// Sealing runs wholly on the benchmark thread, so the default CPU time measures it.
BENCHMARK(BM_Streams_LibsodiumSealOneCore)->Unit(benchmark::kMillisecond);

}  // namespace
