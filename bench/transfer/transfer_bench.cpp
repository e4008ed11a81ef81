// File transfers over a live link on loopback, file to file, beside what
// bounds them on this machine: one core sealing the same bytes with bare
// libsodium, and raw TCP over loopback. The device side is the product's:
// the transfer tasks, the actor's stream admission and dispatch, the
// multiplexer and the live link. The computer, in a process of its own, is
// the library's own secure channel with a link that seals apart from its
// socket (computer_link.hpp) and a file service (computer_peer.hpp), so the
// peer is never the slower end. Transfers report their rate as shares of
// the two limits ("vs_seal", "vs_tcp"), which are registered first, and
// the CPU time of both processes per GiB beside the floor: one core
// sealing, one opening, and raw TCP's own ("cpu_vs_floor"), and beside
// the floor with one core's reading and writing of the files added
// ("cpu_vs_floor_and_files").
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench/common/spawn_self.hpp"
#include "bench/transfer/computer_link.hpp"
#include "bench/transfer/computer_peer.hpp"
#include "support/loopback.hpp"
#include "tamba-core/net/mux/handle.hpp"
#include "tamba-core/session/transfer/start.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace tamba::core::mux;
namespace fs = std::filesystem;
namespace rt = tamba::core::rt;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kBytes = std::size_t{256} << 20;
constexpr std::size_t kWrite = 1 << 20;

const bool kSodiumReady = sodium_init() >= 0;
double g_seal_rate = 0;
double g_tcp_rate = 0;
// CPU seconds per GiB of the floor's parts.
double g_seal_cpu = 0, g_open_cpu = 0, g_tcp_cpu = 0;
// CPU seconds per GiB of reading a cached file and writing its copy, which
// a transfer does beside the link and the floor leaves out.
double g_file_cpu = 0;

constexpr double kGiB = 1073741824.0;

double process_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Set in the computer's process: "port root".
constexpr const char* kComputerEnv = "TAMBA_BENCH_COMPUTER";

using tamba::testing::fixed_key;

void write_pattern(const fs::path& p, std::size_t n) {
  std::string piece(kWrite, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 % 251);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < n; done += piece.size())
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), n - done)));
}

// What the client actor does for transfers: admits stream opens and hands
// the computer's stream messages to the multiplexer, one at a time on its
// own task.
using ActorMsg = std::variant<calls::RemoteRequest, Envelope>;

rt::Task<> actor_run(rt::Receiver<ActorMsg> inbox, calls::RemoteComputer* computer,
                     calls::RemoteCounters* counters) {
  while (auto m = co_await inbox.recv()) {
    if (auto* r = std::get_if<calls::RemoteRequest>(&*m)) {
      (void)calls::remote_stream_open(computer, *counters,
                                      std::get<calls::RemoteStreamRequest>(std::move(*r)));
    } else if (auto& env = std::get<Envelope>(*m);
               env.stream != 0 && computer->mux->find(env.stream)) {
      computer->mux->dispatch(env.stream, env);
    }
  }
}

// Starts this program again as the computer's end of one link, to
// connect to `port` and serve files under `root`.
pid_t spawn_computer(unsigned short port, const fs::path& root) {
  return tamba::bench::spawn_self(
      std::string(kComputerEnv) + "=" + std::to_string(port) + " " + root.string(),
      "^ComputerEnd/");
}

// The computer's end, run in the process spawn_computer starts: it serves
// one link until the device ends it.
void BM_ComputerEnd(benchmark::State& state) {
  std::istringstream in(std::getenv(kComputerEnv));
  unsigned short port = 0;
  std::string root;
  in >> port >> root;
  for (auto _ : state) {
    // One worker: its strands hand on to each other without waking a
    // second thread, and the opening is shared with helpers all the same.
    // Two cost the computer about a fifth more CPU per byte, no faster.
    rt::Runtime computer_rt{1, "bench-computer"};
    tcp::socket c(computer_rt.executor());
    c.connect({asio::ip::make_address("127.0.0.1"), port});
    c.set_option(tcp::no_delay(true));
    tamba::bench::PeerLink link(
        SecureChannel::make(std::make_shared<TcpFrameTransport>(std::move(c)),
                            {fixed_key(2), fixed_key(1)}),
        computer_rt);
    tamba::bench::FilePeer peer(root, [&link](Envelope e) { link.send(std::move(e)); });
    link.start([&peer](const Envelope& e) { peer.on(e); });
    link.wait_read_end();
  }
}
const bool kComputerEnd = [] {
  if (std::getenv(kComputerEnv))
    benchmark::RegisterBenchmark("ComputerEnd", BM_ComputerEnd)->Iterations(1);
  return true;
}();

// The device and the computer over one loopback connection, each in a
// process of its own, and the transfer table's last publication.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("tamba-transfer-bench-" + std::to_string(::getpid()));
  fs::path remote = dir / "computer";

  rt::Runtime device_rt{2, "bench-device"};
  LinkSenders device;
  pid_t computer = -1;
  double device_cpu = 0;  // of the timed runs, in seconds
  rt::JoinHandle<void> device_link, actor;
  rt::Sender<ActorMsg> to_actor;

  calls::RemoteCounters counters;
  calls::RemoteComputer remote_computer{"DEV", rt::system_clock()};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<transfer::TransferInfo> ended;
  bool link_down = false;
  transfer::TransferTable table{[this](const transfer::TransferInfo& t) {
    if (t.state == transfer::TransferState::running) return;
    std::lock_guard lk(mu);
    ended = t;
    cv.notify_all();
  }};
  transfer::TransferEnv env;

  Bench() {
    fs::create_directories(remote / "in");
    tcp::acceptor acc(device_rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    computer = spawn_computer(acc.local_endpoint().port(), remote);
    pollfd ready{acc.native_handle(), POLLIN, 0};
    if (computer < 0 || ::poll(&ready, 1, 10000) != 1) {
      if (computer > 0) ::kill(computer, SIGKILL);
      throw std::runtime_error("the computer's process did not connect");
    }
    tcp::socket d = acc.accept();
    d.set_option(tcp::no_delay(true));

    auto [itx, irx] = rt::unbounded_channel<ActorMsg>();
    to_actor = std::move(itx);
    remote_computer.mux = Mux::create(rt::system_clock());
    remote_computer.linked = true;
    remote_computer.features = {"files", "upload", "file_ops"};
    actor = rt::spawn(device_rt.executor(), actor_run(std::move(irx), &remote_computer, &counters));

    auto [dtx, drx] = link_inputs_new();
    device = std::move(dtx);
    remote_computer.mux->set_link(
        {device.main.downgrade(), device.second.downgrade(), device.bulk.downgrade()}, 1, 1);
    rt::Sender<ActorMsg> reports = to_actor;
    device_link =
        rt::spawn(device_rt.executor(),
                  client_link_pace_task(
                      {LinkId{"DEV", 1},
                       SecureChannel::make(std::make_shared<TcpFrameTransport>(std::move(d)),
                                           {fixed_key(1), fixed_key(2)}),
                       std::move(drx), device.main.downgrade(),
                       [this, reports](LinkEvent e) {
                         if (auto* m = std::get_if<PeerMessage>(&e)) {
                           reports.send(std::move(m->envelope));
                         } else if (std::holds_alternative<LinkDown>(e)) {
                           std::lock_guard lk(mu);
                           link_down = true;
                           cv.notify_all();
                         }
                       },
                       &rt::system_clock()}));

    env.table = &table;
    env.sink = [tx = to_actor](calls::RemoteRequest r) { tx.send(ActorMsg(std::move(r))); };
  }

  // Closing its main input ends the device's link the ordinary way; the
  // computer's reader then sees the end of the stream.
  ~Bench() {
    env.sink = nullptr;
    to_actor = {};
    device = {};
    for (auto* t : {&device_link, &actor}) {
      try {
        (void)rt::block_on(device_rt.executor(),
                           rt::timeout(rt::system_clock(), std::chrono::seconds(10), t->join()));
      } catch (...) {
      }
      t->abort();
      *t = {};
    }
    // The computer ends once it read the end of the stream.
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(computer, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(computer, &status, WNOHANG) == 0) {
      ::kill(computer, SIGKILL);
      ::waitpid(computer, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The ended transfer; a failed one when the link went down or nothing
  // ended within a minute.
  transfer::TransferInfo wait() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return ended || link_down; }) || !ended) {
      transfer::TransferInfo t;
      t.error_code = link_down ? "the link went down" : "no end within a minute";
      return t;
    }
    transfer::TransferInfo t = *ended;
    ended.reset();
    return t;
  }
};

bool finish(benchmark::State& state, const transfer::TransferInfo& t, std::size_t size) {
  if (t.state == transfer::TransferState::done && t.done == size) return true;
  state.SkipWithError(("transfer: " + t.error_code + " " + t.error_message).c_str());
  return false;
}

// `device_cpu` is the device's CPU time over the timed runs; the
// computer's is taken once it ended, over its whole life, which holds
// little besides them.
void report(benchmark::State& state, std::size_t size, double seconds, double device_cpu,
            double computer_cpu) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  const double bytes = static_cast<double>(state.iterations() * size);
  const double rate = bytes / seconds;
  if (g_seal_rate > 0) state.counters["vs_seal"] = rate / g_seal_rate;
  if (g_tcp_rate > 0) state.counters["vs_tcp"] = rate / g_tcp_rate;
  const double device = device_cpu / bytes * kGiB, computer = computer_cpu / bytes * kGiB;
  state.counters["device_cpu_s_per_GiB"] = device;
  state.counters["computer_cpu_s_per_GiB"] = computer;
  const double floor = g_seal_cpu + g_open_cpu + g_tcp_cpu;
  if (floor > 0) state.counters["cpu_vs_floor"] = (device + computer) / floor;
  if (floor > 0 && g_file_cpu > 0)
    state.counters["cpu_vs_floor_and_files"] = (device + computer) / (floor + g_file_cpu);
}

using Steady = std::chrono::steady_clock;
double since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

void BM_Download(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const double children0 = children_cpu();
  auto b = std::make_unique<Bench>();
  write_pattern(b->remote / "big", size);
  double spent = 0, cpu = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const double cpu0 = process_cpu();
    (void)transfer::remote_download_file(b->env, b->device_rt.executor(), "DEV", "/big",
                                         b->dir / "down");
    if (!finish(state, b->wait(), size)) break;
    spent += since(t0);
    cpu += process_cpu() - cpu0;
    state.PauseTiming();
    if (fs::file_size(b->dir / "down") != size) state.SkipWithError("download: wrong size");
    fs::remove(b->dir / "down");
    state.ResumeTiming();
  }
  b.reset();
  report(state, size, spent, cpu, children_cpu() - children0);
}

void BM_Upload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const double children0 = children_cpu();
  auto b = std::make_unique<Bench>();
  write_pattern(b->dir / "up", size);
  double spent = 0, cpu = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const double cpu0 = process_cpu();
    (void)transfer::remote_upload_file(b->env, b->device_rt.executor(), "DEV", b->dir / "up",
                                       std::nullopt, "in");
    if (!finish(state, b->wait(), size)) break;
    spent += since(t0);
    cpu += process_cpu() - cpu0;
    state.PauseTiming();
    if (fs::file_size(b->remote / "in" / "up") != size) state.SkipWithError("upload: wrong size");
    fs::remove(b->remote / "in" / "up");
    state.ResumeTiming();
  }
  b.reset();
  report(state, size, spent, cpu, children_cpu() - children0);
}

// The limit: one core sealing the bytes as the channel does, one stream
// piece per frame.
void BM_SodiumSeal(benchmark::State& state) {
  if (!kSodiumReady) state.SkipWithError("sodium");
  std::vector<unsigned char> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 1);
  std::vector<unsigned char> plain(kWrite, 7), sealed(kStreamPieceMax + 16);
  std::uint64_t n = 0;
  const auto t0 = Steady::now();
  const double cpu0 = process_cpu();
  for (auto _ : state) {
    for (std::size_t done = 0; done < kBytes; done += kStreamPieceMax) {
      unsigned char nonce[12] = {};
      std::memcpy(nonce + 4, &n, 8);
      ++n;
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data() + done % kWrite,
                                                kStreamPieceMax, nullptr, 0, nullptr, nonce,
                                                key.data());
      benchmark::DoNotOptimize(sealed.data());
    }
  }
  g_seal_rate = static_cast<double>(state.iterations() * kBytes) / since(t0);
  g_seal_cpu = (process_cpu() - cpu0) / static_cast<double>(state.iterations() * kBytes) * kGiB;
  state.counters["cpu_s_per_GiB"] = g_seal_cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// One core opening the same frames, for the CPU floor.
void BM_SodiumOpen(benchmark::State& state) {
  if (!kSodiumReady) state.SkipWithError("sodium");
  std::vector<unsigned char> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 1);
  std::vector<unsigned char> plain(kStreamPieceMax, 7), sealed(kStreamPieceMax + 16),
      opened(kStreamPieceMax);
  unsigned char nonce[12] = {};
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), kStreamPieceMax,
                                            nullptr, 0, nullptr, nonce, key.data());
  const double cpu0 = process_cpu();
  for (auto _ : state) {
    for (std::size_t done = 0; done < kBytes; done += kStreamPieceMax) {
      if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &len, nullptr, sealed.data(),
                                                    sealed.size(), nullptr, 0, nonce,
                                                    key.data()) != 0)
        state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened.data());
    }
  }
  g_open_cpu = (process_cpu() - cpu0) / static_cast<double>(state.iterations() * kBytes) * kGiB;
  state.counters["cpu_s_per_GiB"] = g_open_cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Raw TCP over loopback, written in 1 MiB pieces and read on another thread.
void BM_RawTcpLoopback(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket writer(io);
  writer.connect(acc.local_endpoint());
  tcp::socket reader = acc.accept();
  std::vector<char> buf(kWrite);
  const auto t0 = Steady::now();
  const double cpu0 = process_cpu();
  for (auto _ : state) {
    std::thread t([&] {
      std::vector<char> in(kWrite);
      for (std::size_t got = 0; got < kBytes;) got += reader.read_some(asio::buffer(in));
    });
    for (std::size_t sent = 0; sent < kBytes; sent += kWrite)
      asio::write(writer, asio::buffer(buf));
    t.join();
  }
  g_tcp_rate = static_cast<double>(state.iterations() * kBytes) / since(t0);
  g_tcp_cpu = (process_cpu() - cpu0) / static_cast<double>(state.iterations() * kBytes) * kGiB;
  state.counters["cpu_s_per_GiB"] = g_tcp_cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// One core reading a cached file in 1 MiB blocks and writing them to a new
// file, as the transfer tasks do at either end.
void BM_FileCopy(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("tamba-transfer-bench-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_pattern(dir / "from", kBytes);
  std::vector<char> block(kWrite);
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu();
    std::ifstream in(dir / "from", std::ios::binary);
    std::ofstream out(dir / "to", std::ios::binary);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
      out.write(block.data(), in.gcount());
    out.close();
    cpu += process_cpu() - cpu0;
    state.PauseTiming();
    fs::remove(dir / "to");
    state.ResumeTiming();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  g_file_cpu = cpu / static_cast<double>(state.iterations() * kBytes) * kGiB;
  state.counters["cpu_s_per_GiB"] = g_file_cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_SodiumSeal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SodiumOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawTcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// 256 MB, and 8 MB beside it.
void sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(8 << 20)->Arg(kBytes);
}
BENCHMARK(BM_Download)->Apply(sizes);
BENCHMARK(BM_Upload)->Apply(sizes);

}  // namespace
