// The product's schema on the product's receive path: an Envelope decoded
// from the received frame (bytes fields share it) and encoded again, beside
// libprotobuf parsing and serialising the same bytes on an arena. Two
// messages: 64 KiB of terminal output and a list of 50 sessions.
#include <benchmark/benchmark.h>

#include <string>

#include <google/protobuf/arena.h>

#include "bench/proto/round_trip.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba.pb.h"

namespace {

namespace tp = tamba::proto;
namespace ours = tamba::proto::v1;
namespace pb = tamba::v1;

std::vector<uint8_t> output_envelope() {
  ours::Envelope e;
  e.stream = 0;
  ours::Output& o = e.body.set_output({});
  tamba::bench::fill_output_64k(o);
  return tp::encode(e);
}

std::vector<uint8_t> session_list_envelope() {
  ours::Envelope e;
  ours::SessionList& list = e.body.set_session_list({});
  list.device_id = "4f1c2a9e0b7d";
  for (int i = 0; i < 50; ++i) {
    ours::SessionInfo& s = list.sessions.emplace_back();
    s.id = "s-" + std::to_string(1000 + i);
    s.title = "session " + std::to_string(i);
    s.cwd = "/home/user/projects/p" + std::to_string(i);
    s.command = "claude";
    s.program = "claude";
    s.pid = 4000 + i;
    s.cols = 120;
    s.rows = 40;
    s.started_at_ms = 1767225600000 + i;
    s.harness = 1;
    s.preview = "Running the tests in the build folder";
    s.host_device_id = "a1b2c3d4e5f6";
    s.last_output_ms = 1767225700000 + i;
    s.argv = {"claude", "--resume"};
    s.git.emplace().branch = "main";
  }
  return tp::encode(e);
}

const std::vector<uint8_t> kOutput = output_envelope();
const std::vector<uint8_t> kSessions = session_list_envelope();

// A fresh arena for every message, as a receive loop would use one.
void pb_arena_round_trip(benchmark::State& state, const std::vector<uint8_t>& wire) {
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* e = google::protobuf::Arena::CreateMessage<pb::Envelope>(&arena);
    if (!e->ParseFromArray(wire.data(), static_cast<int>(wire.size())))
      state.SkipWithError("parse failed");
    std::string out;
    e->SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// libprotobuf at its best: one arena whose first block is reused, one
// output string reused.
void pb_arena_reused(benchmark::State& state, const std::vector<uint8_t>& wire) {
  std::vector<char> block(4 * wire.size() + 65536);
  google::protobuf::ArenaOptions options;
  options.initial_block = block.data();
  options.initial_block_size = block.size();
  google::protobuf::Arena arena(options);
  std::string out;
  for (auto _ : state) {
    auto* e = google::protobuf::Arena::CreateMessage<pb::Envelope>(&arena);
    if (!e->ParseFromArray(wire.data(), static_cast<int>(wire.size())))
      state.SkipWithError("parse failed");
    e->SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
    arena.Reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_ProductOutput64K_Ours(benchmark::State& s) {
  tamba::bench::ours_round_trip<ours::Envelope>(s, kOutput);
}
void BM_ProductOutput64K_LibprotobufArena(benchmark::State& s) { pb_arena_round_trip(s, kOutput); }
void BM_ProductOutput64K_LibprotobufArenaReused(benchmark::State& s) {
  pb_arena_reused(s, kOutput);
}
void BM_ProductSessions50_Ours(benchmark::State& s) {
  tamba::bench::ours_round_trip<ours::Envelope>(s, kSessions);
}
void BM_ProductSessions50_LibprotobufArena(benchmark::State& s) {
  pb_arena_round_trip(s, kSessions);
}
void BM_ProductSessions50_LibprotobufArenaReused(benchmark::State& s) {
  pb_arena_reused(s, kSessions);
}

BENCHMARK(BM_ProductOutput64K_Ours);
BENCHMARK(BM_ProductOutput64K_LibprotobufArena);
BENCHMARK(BM_ProductOutput64K_LibprotobufArenaReused);
BENCHMARK(BM_ProductSessions50_Ours);
BENCHMARK(BM_ProductSessions50_LibprotobufArena);
BENCHMARK(BM_ProductSessions50_LibprotobufArenaReused);

}  // namespace
