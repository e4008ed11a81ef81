// The client actor's own costs: one housekeeping pass over 200 paired
// computers (goal: under 1 ms), and a cheap command's round trip through
// the handle (goal: over 200,000 a second).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "tamba-core/engine/client/handle.hpp"

namespace {

using namespace tamba;
using namespace tamba::core;
using namespace tamba::core::client;
using namespace std::chrono_literals;

// Gives each benchmark a directory of its own. Declare it before anything that opens files inside:
// locals are destroyed in reverse order, so the folder is then removed last.
struct TempDb {
  TempDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamba-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern and returns that same buffer, so the path must be
    // copied into dir before pattern goes out of scope.
    dir = ::mkdtemp(pattern.data());
  }
  ~TempDb() {
    // With an error code, remove_all reports a file system failure instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

void BM_HousekeepingPass200Computers(benchmark::State& state) {
  TempDb tmp;
  auto db = store::store_open(tmp.dir / "main.db");
  std::vector<std::string> ids;  // in the table's order
  for (int i = 0; i < 200; ++i) {
    store::PeerRow row;
    // Starting at 100000 keeps the ids equally long, so text order matches insertion order:
    // COMPUTER100000 up to COMPUTER100199.
    row.device_id = "COMPUTER" + std::to_string(100000 + i);
    ids.push_back(row.device_id);
    row.name = "c" + std::to_string(i);
    row.kind = 1;
    row.paired_at_ms = i;
    row.last_addr = "192.168.1." + std::to_string(i % 250 + 1) + ":47821";
    (void)store::store_upsert_peer(*db, row);
  }
  // Time moves only when the loop advances it, and the seed is fixed, so the inputs do not vary
  // with the machine's clock.
  core::rt::ManualClock clock;
  core::rt::SeededRandom random(1);
  auto [etx, erx] = core::rt::unbounded_channel<ClientEvent>();
  auto [tx, rx] = core::rt::unbounded_channel<ClientMsg>();
  ClientConfig cfg(crypto::identity_generate());
  // The config holds plain pointers to clock and random, so both are declared ahead of the actor
  // and outlive it.
  cfg.clock = &clock;
  cfg.random = &random;
  // Both ports do nothing, so no dial or link work is started through them and none lands in the
  // measurement.
  cfg.ports.direct_attempt = [](ConnectJob, ActorSender) {};
  cfg.ports.link_driver = [](LinkStart) {};
  ClientActor actor(std::move(cfg), std::move(*db), std::move(etx), tx.downgrade());
  actor.start();
  // Half linked over the relay (direct upgrade candidates), half idle and wanted.
  int n = 0;
  for (auto& id : ids) {
    // Even positions 0, 2, up to 198 get a relay link, which makes 100 linked and 100 not.
    if (n++ % 2 == 0) {
      auto l = std::make_shared<NewLink>();
      l->route = "relay";
      actor.handle(msg::LinkReady{id, l});
    }
  }
  actor.handle(msg::WatchSessions{1});
  // Events raised during setup are emptied out before timing starts.
  while (erx.try_recv()) {
  }
  for (auto _ : state) {
    // Each pass sees a quarter second go by, so work that depends on elapsed time can come due;
    // four passes make one simulated second.
    clock.advance(250ms);
    actor.housekeeping();
  }
}
BENCHMARK(BM_HousekeepingPass200Computers)->Unit(benchmark::kMicrosecond);

// A running actor with an empty store.
std::pair<ClientHandle, core::rt::Receiver<ClientEvent>> start_client(const TempDb& tmp,
                                                                      core::rt::Runtime& runtime) {
  // The event receiver is returned with the handle so that the caller keeps the channel's reading
  // end alive. The directory and runtime must outlive both, which the callers ensure by declaring
  // them first.
  ClientConfig cfg(crypto::identity_generate());
  cfg.db_path = tmp.dir / "main.db";
  cfg.executor = runtime.executor();
  auto [etx, erx] = core::rt::unbounded_channel<ClientEvent>();
  auto handle = client_start(std::move(cfg), std::move(etx));
  return {std::move(*handle), std::move(erx)};
}

void BM_CommandRoundTrip(benchmark::State& state) {
  TempDb tmp;
  core::rt::Runtime runtime(2, "bench");
  auto [handle, events] = start_client(tmp, runtime);
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    // Many callers at once: every query is sent, then every answer taken.
    core::rt::block_on(runtime.executor(), [](ClientHandle h) -> core::rt::Task<> {
      std::vector<core::rt::OneshotReceiver<ServerInfo>> answers;
      answers.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) {
        // Each query has its own one-shot channel: the sender travels in the message, and the
        // receiver waits in answers at the index of its query.
        auto [tx, rx] = core::rt::oneshot<ServerInfo>();
        h.send(msg::ServerInfoQuery{std::move(tx)});
        answers.push_back(std::move(rx));
      }
      for (auto& a : answers) (void)co_await a.recv();
    }(handle));
  }
  // One iteration counts as 1000 commands, so the goal of 200,000 a second means an iteration
  // under 5 ms.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Wall time is used because the work runs on the runtime's threads, which the benchmark thread's
// own CPU time would not include.
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, one caller waiting for each answer before the next.
void BM_CommandRoundTripSequential(benchmark::State& state) {
  TempDb tmp;
  core::rt::Runtime runtime(2, "bench");
  auto [handle, events] = start_client(tmp, runtime);
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    core::rt::block_on(runtime.executor(), [](ClientHandle h) -> core::rt::Task<> {
      // Only one query is outstanding at a time, so each pays for its full wait and nothing
      // overlaps as it does in the batched run.
      for (int i = 0; i < kBatch; ++i) (void)co_await h.query_server_info();
    }(handle));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CommandRoundTripSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
