// The conversation cache beside a plain SQLite table holding the same
// events unsealed and uncompressed, one row per event: appending 100,000
// events a page of 100 at a time, and reading the newest 300. The cache
// rows report `vs_plain`, their rate as a share of the plain table's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tamba-core/session/convo/cache.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace {
namespace v1 = tamba::proto::v1;
namespace fs = std::filesystem;
using namespace tamba::core;

// Must stay a multiple of kPage: both fill loops take whole pages without checking for a short
// last one. 100,000 events make 1000 pages.
constexpr std::uint64_t kEvents = 100'000;
constexpr std::uint64_t kPage = 100;
constexpr std::uint64_t kTail = 300;
constexpr std::string_view kDev = "DEVICEAAAAAAAAAA";
constexpr std::string_view kSess = "session-1";

// Agent-like messages: words from a small vocabulary, 100 to 600 bytes.
convo::AgentEvents make_events() {
  static const char* words[] = {"the",      "file",   "function",    "returns", "error",
                                "test",     "build",  "src/main.rs", "let",     "value",
                                "=",        "{",      "}",           "cargo",   "passed",
                                "warning:", "unused", "import",      "fix",     "diff"};
  // The fixed seed gives the same messages on every run, so rates from different runs compare like
  // with like.
  std::mt19937 gen(7);
  convo::AgentEvents out;
  out.reserve(kEvents);
  // Sequence numbers start at 1, so the last event's number equals kEvents, which the tail checks
  // rely on.
  for (std::uint64_t s = 1; s <= kEvents; ++s) {
    v1::AgentEvent e;
    e.seq = s;
    e.at_ms = 1'700'000'000'000ULL + s * 250;
    v1::AgentMessage m;
    m.role = s % 5 == 0 ? 1 : 2;
    m.id = "msg-" + std::to_string(s);
    // The target is 100 to 599 bytes. Whole words are added until it is reached, so a text can
    // pass it by part of a word and its space.
    const std::size_t len = 100 + gen() % 500;
    while (m.text.size() < len) {
      m.text += words[gen() % std::size(words)];
      m.text += ' ';
    }
    e.kind.set_agent_message(std::move(m));
    out.push_back(std::move(e));
  }
  return out;
}

const convo::AgentEvents& events() {
  // Built on the first call and kept, so both stores are filled from the same vector.
  static const convo::AgentEvents all = make_events();
  return all;
}

const std::array<std::uint8_t, 32> kKey{};

// Items per second of the plain runs, which are registered first, so the
// cache runs can report their rate as a share of them.
double g_plain_append_rate = 0;
double g_plain_tail_rate = 0;

// A plain run stores its rate in plain_rate, and a cache run divides by it: 150,000 a second
// against 200,000 gives vs_plain 0.75. If a filter leaves the plain run out, the rate is still 0
// and the counter is omitted. The caller supplies the seconds, so it decides what the ratio
// covers.
void report(benchmark::State& state, std::uint64_t items, double& plain_rate, bool is_plain,
            double seconds) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  const double rate = static_cast<double>(state.iterations() * items) / seconds;
  if (is_plain) {
    plain_rate = rate;
  } else if (plain_rate > 0) {
    state.counters["vs_plain"] = rate / plain_rate;
  }
}

// The run's folder, removed when the program ends, also after a failed run.
struct BenchDir {
  // The process id keeps two simultaneous runs out of each other's folder.
  fs::path path = fs::temp_directory_path() / ("tamba-convo-bench-" + std::to_string(::getpid()));
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

fs::path fresh(const char* name) {
  // This static is complete before any static database opened through fresh() is, so at exit those
  // are destroyed first and the folder after them.
  static const BenchDir dir;
  fs::create_directories(dir.path);
  const fs::path p = dir.path / name;
  // SQLite's WAL mode keeps -wal and -shm files beside the database. They go too, since a leftover
  // log must not be applied to the new file. The earlier database of that name has to be closed by
  // now.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  return p;
}

void fill_cache(convo::ConvoCache& c) {
  convo_reset(c, kDev, kSess, "conv", nullptr);
  const auto& all = events();
  for (std::uint64_t at = 0; at < all.size(); at += kPage) {
    convo_append_events(c, kDev, kSess, "conv",
                        convo::AgentEvents(all.begin() + at, all.begin() + at + kPage),
                        std::nullopt);
  }
}

tamba::core::store::sql::Db plain_open(const fs::path& path) {
  auto db =
      std::move(store::sql::Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)).value();
  (void)db.exec("PRAGMA journal_mode = WAL");
  (void)db.exec(
      "CREATE TABLE IF NOT EXISTS events (device_id TEXT NOT NULL, session_id TEXT NOT NULL, seq "
      "INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (device_id, session_id, seq))");
  return db;
}

// One transaction per page mirrors the cache's one append per page, giving 1000 commits. Without
// BEGIN, every insert would commit by itself.
void fill_plain(store::sql::Db& db) {
  const auto& all = events();
  for (std::uint64_t at = 0; at < all.size(); at += kPage) {
    (void)db.exec("BEGIN");
    for (std::uint64_t i = at; i < at + kPage; ++i) {
      auto stmt = db.prepare(
          "INSERT OR REPLACE INTO events (device_id, session_id, seq, data) VALUES (?1, ?2, ?3, "
          "?4)");
      const auto bytes = tamba::proto::encode(all[i]);
      stmt->bind(1, kDev).bind(2, kSess).bind(3, static_cast<std::int64_t>(all[i].seq));
      stmt->bind_blob(4, bytes);
      (void)stmt->run();
    }
    (void)db.exec("COMMIT");
  }
}

// The query walks the primary key backwards to pick the newest rows, 100,000 down to 99,701. The
// reversal then puts them in ascending order, so back() is the newest.
convo::AgentEvents plain_tail(store::sql::Db& db) {
  convo::AgentEvents out;
  auto stmt = db.prepare(
      "SELECT data FROM events WHERE device_id = ?1 AND session_id = ?2 ORDER BY seq DESC LIMIT "
      "?3");
  stmt->bind(1, kDev).bind(2, kSess).bind(3, static_cast<std::int64_t>(kTail));
  while (*stmt->step()) {
    // The blob pointer is valid only until the statement steps again, so the row is decoded within
    // the same pass.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->get(), 0));
    const int n = sqlite3_column_bytes(stmt->get(), 0);
    auto e = tamba::proto::decode_slice<v1::AgentEvent>(std::span(p, static_cast<std::size_t>(n)));
    // A row that fails to decode is left out, which makes the result short and trips the caller's
    // size check.
    if (e) out.push_back(std::move(*e));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

using Steady = std::chrono::steady_clock;

void BM_AppendPlain(benchmark::State& state) {
  Steady::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    auto db = plain_open(fresh("append-plain.db"));
    state.ResumeTiming();
    const auto t0 = Steady::now();
    fill_plain(db);
    // Only the fill is counted: opening happens before t0, and db is destroyed at the end of the
    // body, after this sum.
    spent += Steady::now() - t0;
  }
  report(state, kEvents, g_plain_append_rate, true, std::chrono::duration<double>(spent).count());
}

void BM_AppendCache(benchmark::State& state) {
  Steady::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::move(convo::convo_cache_open(fresh("append.db"), kKey)).value();
    state.ResumeTiming();
    const auto t0 = Steady::now();
    fill_cache(c);
    spent += Steady::now() - t0;
  }
  report(state, kEvents, g_plain_append_rate, false, std::chrono::duration<double>(spent).count());
}

// The library may call a benchmark function several times while it settles on an iteration count.
// The static keeps one filled cache across those calls instead of appending 100,000 events each
// time.
convo::ConvoCache& read_cache() {
  static convo::ConvoCache c = [] {
    auto opened = std::move(convo::convo_cache_open(fresh("read.db"), kKey)).value();
    fill_cache(opened);
    return opened;
  }();
  return c;
}

void BM_ReadTailPlain(benchmark::State& state) {
  static store::sql::Db db = [] {
    auto opened = plain_open(fresh("read-plain.db"));
    fill_plain(opened);
    return opened;
  }();
  // Taken after the static database is filled, so the fill stays out of the rate.
  const auto t0 = Steady::now();
  for (auto _ : state) {
    auto got = plain_tail(db);
    // The size is tested first, so back() is never called on an empty result.
    if (got.size() != kTail || got.back().seq != kEvents) state.SkipWithError("wrong tail");
    benchmark::DoNotOptimize(got);
  }
  // The time spans all iterations, as the item count does: 1000 iterations stand for 300,000
  // events read.
  report(state, kTail, g_plain_tail_rate, true,
         std::chrono::duration<double>(Steady::now() - t0).count());
}

void BM_ReadTailCache(benchmark::State& state) {
  convo::ConvoCache& c = read_cache();
  const auto t0 = Steady::now();
  for (auto _ : state) {
    auto got = convo::convo_read_tail(c, kDev, kSess, kTail);
    if (got.size() != kTail || got.back().seq != kEvents) state.SkipWithError("wrong tail");
    benchmark::DoNotOptimize(got);
  }
  report(state, kTail, g_plain_tail_rate, false,
         std::chrono::duration<double>(Steady::now() - t0).count());
}

// Order matters: each plain run has to come before its cache run, or there is no rate to compare
// with. The appends are fixed at three full fills, while the reads let the library choose the
// count, and the last plain call's rate is the one kept.
BENCHMARK(BM_AppendPlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendCache)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadTailPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTailCache)->Unit(benchmark::kMicrosecond);

}  // namespace
