// Decode and encode of the same bytes by the wire engine and by libprotobuf:
// an envelope carrying 64 KiB of terminal output (the engine shares the
// bytes instead of copying them) and a list of 50 sessions of short texts.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/proto/round_trip.hpp"
#include "test.pb.h"
#include "tests/proto-wire/test.wire.hpp"

namespace tp = tamba::proto;
namespace ours = tamba::proto::wiretest;
namespace pb = tamba::wiretest;

namespace {

std::vector<uint8_t> output_envelope() {
  ours::Envelope e;
  e.stream = 7;
  // set_output returns a reference into the body, so the fields are filled in place and nothing
  // has to be stored back.
  ours::Output& o = e.body.set_output({});
  tamba::bench::fill_output_64k(o);
  o.at_ms = 1767225600000;
  return tp::encode(e);
}

std::vector<uint8_t> session_list_envelope() {
  ours::Envelope e;
  ours::SessionList& list = e.body.set_session_list({});
  for (int i = 0; i < 50; ++i) {
    ours::SessionInfo& s = list.sessions.emplace_back();
    // Starts at 1, so no session carries a zero id.
    s.id = static_cast<uint32_t>(i + 1);
    s.title = "session " + std::to_string(i);
    s.cwd = "/home/u/p" + std::to_string(i);
    s.argv = {"claude", "--resume"};
    s.started_ms = 1767225600000 + i;
  }
  return tp::encode(e);
}

// The message and the string are made anew in each iteration, so their allocation and release are
// part of the time.
void pb_round_trip(benchmark::State& state, const std::vector<uint8_t>& wire) {
  for (auto _ : state) {
    pb::Envelope e;
    if (!e.ParseFromArray(wire.data(), static_cast<int>(wire.size())))
      state.SkipWithError("parse failed");
    std::string out;
    e.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // Each round trip counts the wire size once, although the bytes are both parsed and written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// libprotobuf at its best: one message object and one output string reused.
void pb_round_trip_reused(benchmark::State& state, const std::vector<uint8_t>& wire) {
  pb::Envelope e;
  std::string out;
  for (auto _ : state) {
    // ParseFromArray clears the message first, so nothing is left over from the last iteration
    // while memory it already holds can be used again.
    if (!e.ParseFromArray(wire.data(), static_cast<int>(wire.size())))
      state.SkipWithError("parse failed");
    e.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// Encoded once, before main, by the wire engine. libprotobuf parses these same bytes, so both
// schemas must agree on field numbers and types.
const std::vector<uint8_t> kOutput = output_envelope();
const std::vector<uint8_t> kSessions = session_list_envelope();

// The helper copies the input into its frame once, before the timed loop; the decodes then share
// that frame.
void BM_Output64K_Ours(benchmark::State& s) {
  tamba::bench::ours_round_trip<ours::Envelope>(s, kOutput);
}
void BM_Output64K_Libprotobuf(benchmark::State& s) { pb_round_trip(s, kOutput); }
void BM_Output64K_LibprotobufReused(benchmark::State& s) { pb_round_trip_reused(s, kOutput); }
void BM_Sessions50_Ours(benchmark::State& s) {
  tamba::bench::ours_round_trip<ours::Envelope>(s, kSessions);
}
void BM_Sessions50_Libprotobuf(benchmark::State& s) { pb_round_trip(s, kSessions); }
void BM_Sessions50_LibprotobufReused(benchmark::State& s) { pb_round_trip_reused(s, kSessions); }

// All the work is on the benchmark's own thread, so the rows compare by the default CPU time.
BENCHMARK(BM_Output64K_Ours);
BENCHMARK(BM_Output64K_Libprotobuf);
BENCHMARK(BM_Output64K_LibprotobufReused);
BENCHMARK(BM_Sessions50_Ours);
BENCHMARK(BM_Sessions50_Libprotobuf);
BENCHMARK(BM_Sessions50_LibprotobufReused);

}  // namespace
