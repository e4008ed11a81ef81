// File transfers over a live link to the stand-in computer on loopback,
// file to file, beside what bounds them on this machine: one core sealing
// the same bytes with bare libsodium, and raw TCP over loopback.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/write.hpp>

#include "support/live_link.hpp"
#include "tamba-core/transfer/start.hpp"

namespace {

using namespace tamba::core;
namespace fs = std::filesystem;
namespace rt = tamba::rt;

constexpr std::size_t kBytes = std::size_t{256} << 20;
constexpr std::size_t kPiece = 65518;  // the secure channel's largest frame body

void write_pattern(const fs::path& p, std::size_t n) {
  std::string piece(1 << 20, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 % 251);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < n; done += piece.size()) out.write(piece.data(), piece.size());
}

// One stand-in computer serving a folder, and the actor's part: stream
// opens admitted on the live link, the table's last publication kept.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("tamba-transfer-bench-" + std::to_string(::getpid()));
  fs::path remote = dir / "computer";
  std::unique_ptr<tamba::testing::LiveLink> live;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<TransferInfo> ended;
  TransferTable table{[this](const TransferInfo& t) {
    if (t.state == TransferState::running) return;
    std::lock_guard lk(mu);
    ended = t;
    cv.notify_all();
  }};
  std::mutex actor_mu;
  RemoteCounters counters;
  RemoteComputer computer{"DEV", rt::system_clock()};
  TransferEnv env;

  Bench() {
    fs::create_directories(remote / "in");
    live = std::make_unique<tamba::testing::LiveLink>(
        std::vector<std::string>{"--link", "--files-root", remote.string()});
    computer.mux = live->mux;
    computer.linked = true;
    computer.features = {"files", "upload", "file_ops"};
    env.table = &table;
    env.sink = [this](RemoteRequest r) {
      std::lock_guard lk(actor_mu);
      remote_stream_open(&computer, counters, std::get<RemoteStreamRequest>(std::move(r)));
    };
  }
  ~Bench() {
    live.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The ended transfer; a failed one when nothing ended within a minute
  // (after a lost link the stream waits for the next one).
  TransferInfo wait() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return ended.has_value(); })) {
      TransferInfo t;
      t.error_code = live->downs.try_recv() ? "the link went down" : "no end within a minute";
      return t;
    }
    TransferInfo t = *ended;
    ended.reset();
    return t;
  }
};

bool finish(benchmark::State& state, const TransferInfo& t, std::size_t size) {
  if (t.state == TransferState::done && t.done == size) return true;
  state.SkipWithError(("transfer: " + t.error_code + " " + t.error_message).c_str());
  return false;
}

void BM_Download(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bench b;
  write_pattern(b.remote / "big", size);
  for (auto _ : state) {
    (void)remote_download_file(b.env, b.live->runtime.executor(), "DEV", "/big", b.dir / "down");
    if (!finish(state, b.wait(), size)) break;
    state.PauseTiming();
    fs::remove(b.dir / "down");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Upload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bench b;
  write_pattern(b.dir / "up", size);
  for (auto _ : state) {
    (void)remote_upload_file(b.env, b.live->runtime.executor(), "DEV", b.dir / "up", std::nullopt,
                             "in");
    if (!finish(state, b.wait(), size)) break;
    state.PauseTiming();
    fs::remove(b.remote / "in" / "up");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The limit: one core sealing the bytes in the channel's frame size.
void BM_SodiumSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::vector<unsigned char> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 1);
  std::vector<unsigned char> plain(kPiece, 7), sealed(kPiece + 16);
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::size_t done = 0; done < kBytes; done += kPiece) {
      unsigned char nonce[12] = {};
      std::memcpy(nonce + 4, &n, 8);
      ++n;
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), plain.size(),
                                                nullptr, 0, nullptr, nonce, key.data());
      benchmark::DoNotOptimize(sealed.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Raw TCP over loopback, written in 64 KiB pieces and read on another thread.
void BM_RawTcpLoopback(benchmark::State& state) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acc(io, {ip::make_address("127.0.0.1"), 0});
  ip::tcp::socket writer(io);
  writer.connect(acc.local_endpoint());
  ip::tcp::socket reader = acc.accept();
  std::vector<char> buf(kPiece);
  for (auto _ : state) {
    std::thread t([&] {
      std::vector<char> in(1 << 16);
      for (std::size_t got = 0; got < kBytes;) got += reader.read_some(boost::asio::buffer(in));
    });
    for (std::size_t sent = 0; sent < kBytes;) {
      const std::size_t n = std::min(buf.size(), kBytes - sent);
      sent += boost::asio::write(writer, boost::asio::buffer(buf.data(), n));
    }
    t.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_SodiumSeal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawTcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
// 256 MB, and 8 MB beside it.
void sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Arg(8 << 20)->Arg(kBytes);
}
BENCHMARK(BM_Download)->Apply(sizes);
BENCHMARK(BM_Upload)->Apply(sizes);

}  // namespace
