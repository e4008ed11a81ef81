// The secure channel beside its limits on the same bytes: seal and open of
// one message against bare libsodium ChaCha20-Poly1305 sealing and opening
// the whole encoding at once, and the channel over loopback TCP against raw
// TCP moving the same number of bytes.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback.hpp"
#include "tamba-core/net/secure/channel.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
namespace asio = boost::asio;
using asio::ip::tcp;
using tamba::proto::Bytes;
using tamba::proto::v1::Envelope;

// Sealing and opening only; nothing is written or read.
class NoTransport final : public FrameTransport {
 public:
  asio::awaitable<FrameRead> read_frame() override {
    co_return std::optional<std::vector<std::uint8_t>>();
  }
  asio::awaitable<tamba::Result<void>> write_frame(std::span<const std::uint8_t>) override {
    co_return tamba::Result<void>();
  }
  tamba::Result<void> close_write() override { return {}; }
};

// libsodium picks its fastest code at initialisation, as the product's
// first handshake does; both sides of every comparison run after it.
const bool kSodiumReady = sodium_init() >= 0;

using tamba::testing::fixed_key;

Envelope data_envelope(std::size_t size) {
  Envelope env;
  env.stream = 5;
  tamba::proto::v1::StreamData data;
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  data.data = Bytes(std::move(bytes));
  data.offset = 1 << 20;
  env.body.set_stream_data(std::move(data));
  return env;
}

// CPU time of every thread of the process, helpers included.
double process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

void BM_SealOpen_Channel(benchmark::State& state) {
  const Envelope env = data_envelope(static_cast<std::size_t>(state.range(0)));
  auto transport = std::make_shared<NoTransport>();
  SecureChannel a = SecureChannel::make(transport, {fixed_key(1), fixed_key(2)});
  SecureChannel b = SecureChannel::make(transport, {fixed_key(2), fixed_key(1)});
  for (auto _ : state) {
    auto frames = secure_seal_envelope(a.sender, env, true);
    if (!frames) state.SkipWithError("seal failed");
    bool whole = false;
    while (auto f = frames->next()) {
      auto step = secure_open_frame(b.receiver, *f);
      if (!step) state.SkipWithError("open failed");
      whole = std::holds_alternative<Envelope>(*step);
      benchmark::DoNotOptimize(step);
    }
    if (!whole) state.SkipWithError("no envelope");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// Bare libsodium over the same encoded envelope: the seal alone, or the
// seal and its open; with `kCopied`, the open reads a copy of the sealed
// bytes, as the link's path below does (its copy into the chunk stands in
// for the kernel's), so both are measured on the same terms.
template <bool kOpen, bool kCopied = false>
void sodium_rounds(benchmark::State& state) {
  if (!kSodiumReady) state.SkipWithError("sodium");
  const std::vector<std::uint8_t> plain =
      tamba::proto::encode(data_envelope(static_cast<std::size_t>(state.range(0))));
  std::vector<std::uint8_t> sealed(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> opened(plain.size());
  std::uint8_t k[32] = {1};
  std::uint8_t nonce[12] = {};
  std::uint64_t n = 0;
  const double cpu0 = process_cpu_ns();
  for (auto _ : state) {
    std::memcpy(nonce + 4, &n, 8);
    ++n;
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), plain.size(),
                                              nullptr, 0, nullptr, nonce, k);
    if constexpr (kOpen) {
      const std::vector<std::uint8_t>* in = &sealed;
      if constexpr (kCopied) {
        received.clear();
        received.insert(received.end(), sealed.begin(), sealed.end());
        in = &received;
      }
      if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &len, nullptr, in->data(),
                                                    in->size(), nullptr, 0, nonce, k) != 0)
        state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened.data());
    } else {
      benchmark::DoNotOptimize(sealed.data());
    }
  }
  const double bytes = double(state.iterations()) * double(state.range(0));
  state.counters["cpu_ns_per_KiB"] = (process_cpu_ns() - cpu0) / bytes * 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_SealOpen_Libsodium(benchmark::State& state) { sodium_rounds<true>(state); }
void BM_SealOpen_LibsodiumCopied(benchmark::State& state) { sodium_rounds<true, true>(state); }

// The link's own path: a batch sealed and written, its frames read into
// a chunk and opened there, helpers and all. The process's CPU time per
// byte (helpers included) stands beside libsodium's.
class ChunkTransport final : public FrameTransport {
 public:
  asio::awaitable<FrameRead> read_frame() override {
    co_return std::optional<std::vector<std::uint8_t>>();
  }
  asio::awaitable<tamba::Result<void>> write_frame(std::span<const std::uint8_t> frame) override {
    chunk.add(frame);
    co_return tamba::Result<void>();
  }
  asio::awaitable<tamba::Result<void>> write_frames(
      std::span<const std::span<const std::uint8_t>> frames) override {
    for (const auto& f : frames) chunk.add(f);
    co_return tamba::Result<void>();
  }
  tamba::Result<void> close_write() override { return {}; }
  FrameChunk chunk;
};

void BM_SealOpen_Batch(benchmark::State& state) {
  const Envelope env = data_envelope(static_cast<std::size_t>(state.range(0)));
  auto transport = std::make_shared<ChunkTransport>();
  SecureChannel a = SecureChannel::make(transport, {fixed_key(1), fixed_key(2)});
  SecureChannel b = SecureChannel::make(transport, {fixed_key(2), fixed_key(1)});
  SealedBatch batch;
  std::vector<OpenedFrame> opened;
  asio::io_context io;
  const double cpu0 = process_cpu_ns();
  // One task writes batch after batch, as the link's sender does, so each
  // write is one awaited step on a running loop, not a task of its own.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          transport->chunk.clear();
          // As the link's sender does, the batch keeps the envelope (a copy
          // that shares its data) and seals its data from where it lies.
          if (!batch.add_envelope(a.sender, Envelope(env), true))
            state.SkipWithError("seal failed");
          if (!co_await batch.write(*transport)) state.SkipWithError("write failed");
          secure_open_chunk(b.receiver, transport->chunk, opened);
          if (opened.empty() || !opened.back().step ||
              !std::holds_alternative<Envelope>(*opened.back().step))
            state.SkipWithError("no envelope");
          benchmark::DoNotOptimize(opened);
        }
      },
      asio::detached);
  io.run();
  const double bytes = double(state.iterations()) * double(state.range(0));
  state.counters["cpu_ns_per_KiB"] = (process_cpu_ns() - cpu0) / bytes * 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// The sending step alone: staged, committed and sealed where it is written
// from, beside libsodium sealing the whole encoding at once.
void BM_Seal_Batch(benchmark::State& state) {
  const Envelope env = data_envelope(static_cast<std::size_t>(state.range(0)));
  auto transport = std::make_shared<NoTransport>();
  SecureChannel a = SecureChannel::make(transport, {fixed_key(1), fixed_key(2)});
  SealedBatch batch;
  const double cpu0 = process_cpu_ns();
  for (auto _ : state) {
    if (!batch.add_envelope(a.sender, Envelope(env), true)) state.SkipWithError("seal failed");
    batch.seal();
    batch.clear();
  }
  const double bytes = double(state.iterations()) * double(state.range(0));
  state.counters["cpu_ns_per_KiB"] = (process_cpu_ns() - cpu0) / bytes * 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_Seal_Libsodium(benchmark::State& state) { sodium_rounds<false>(state); }

BENCHMARK(BM_Seal_Batch)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Seal_Libsodium)->Arg(65536)->UseRealTime();
BENCHMARK(BM_SealOpen_Channel)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SealOpen_Batch)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SealOpen_Libsodium)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SealOpen_LibsodiumCopied)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// ---- over loopback TCP, one thread for both ends ----

constexpr std::size_t kMessage = 65536;
constexpr int kMessagesPerRound = 64;

struct Loopback {
  asio::io_context io;
  tcp::socket a{io}, b{io};
  Loopback() { std::tie(a, b) = tamba::testing::loopback_pair(io); }
};

void BM_Tcp_Channel(benchmark::State& state) {
  Loopback l;
  auto ta = std::make_shared<TcpFrameTransport>(std::move(l.a));
  auto tb = std::make_shared<TcpFrameTransport>(std::move(l.b));
  SecureChannel a = SecureChannel::make(ta, {fixed_key(1), fixed_key(2)});
  SecureChannel b = SecureChannel::make(tb, {fixed_key(2), fixed_key(1)});
  const Envelope env = data_envelope(kMessage);
  bool failed = false;
  for (auto _ : state) {
    asio::co_spawn(
        l.io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerRound; ++i)
            if (!co_await secure_send_envelope(a.sender, env, true)) failed = true;
        },
        asio::detached);
    asio::co_spawn(
        l.io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerRound; ++i) {
            auto got = co_await secure_recv_envelope(b.receiver);
            if (!got || !got->has_value()) failed = true;
          }
        },
        asio::detached);
    l.io.restart();
    l.io.run();
  }
  if (failed) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kMessage * kMessagesPerRound));
}

void BM_Tcp_Raw(benchmark::State& state) {
  Loopback l;
  std::vector<std::uint8_t> out(kMessage + 64, 7), in(kMessage + 64);
  for (auto _ : state) {
    asio::co_spawn(
        l.io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerRound; ++i)
            co_await asio::async_write(l.a, asio::buffer(out), asio::use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        l.io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerRound; ++i)
            co_await asio::async_read(l.b, asio::buffer(in), asio::use_awaitable);
        },
        asio::detached);
    l.io.restart();
    l.io.run();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kMessage * kMessagesPerRound));
}

BENCHMARK(BM_Tcp_Channel)->UseRealTime();
BENCHMARK(BM_Tcp_Raw)->UseRealTime();

}  // namespace
