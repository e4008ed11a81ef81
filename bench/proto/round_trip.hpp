// The wire engine's decode and encode of one received frame, as the
// product's receive path does it: bytes fields share the frame.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tamba-proto/wire/codec.hpp"

namespace tamba::bench {

// 64 KiB of terminal output with escapes and line ends.
template <class Output>
void fill_output_64k(Output& o) {
  o.seq = 123456;
  std::vector<uint8_t> data(64 * 1024);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>("\x1b[0m hello world\r\n"[i % 18]);
  o.data = tamba::proto::Bytes(std::move(data));
  o.raw_len = 64 * 1024;
}

template <class Envelope>
void ours_round_trip(benchmark::State& state, const std::vector<uint8_t>& wire) {
  tamba::proto::Bytes frame{std::vector<uint8_t>(wire)};
  for (auto _ : state) {
    auto decoded = tamba::proto::decode<Envelope>(frame);
    if (!decoded.ok()) state.SkipWithError("decode failed");
    std::vector<uint8_t> out = tamba::proto::encode(*decoded);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

}  // namespace tamba::bench
