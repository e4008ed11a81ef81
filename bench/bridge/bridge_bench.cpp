// Round trips through the entry points: a small synchronous call (buffer
// in, reply out, reply freed) and a reply-port call with its post.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/bridge/dispatch.hpp"
#include "tamba-ffi/bridge/ports.hpp"

extern "C" {
// The loops below pair each buffer from this call with one dispatch, and release only the reply,
// by its own pointer and length.
std::uint8_t* bridge_vec_u8_new(std::int32_t length);
void bridge_free_wire_sync_sse(std::uint8_t* ptr, std::int32_t length);
}

namespace {

namespace b = tamba::ffi::bridge;

std::atomic<std::int64_t> g_posted{0};

// The release add pairs with the acquire load that PortCall spins on.
bool count_post(std::int64_t, BridgeMessage*) {
  g_posted.fetch_add(1, std::memory_order_release);
  return true;
}

void SyncCall(benchmark::State& state) {
  b::set_body<b::ops::agent_interrupt>(
      [](std::uint32_t session) -> std::uint64_t { return session; });
  const std::uint8_t args[4] = {7, 0, 0, 0};
  for (auto _ : state) {
    std::uint8_t* buf = bridge_vec_u8_new(4);
    std::memcpy(buf, args, 4);
    BridgeSyncReply r = b::dispatch_sync(42, buf, 4, 4);  // agent_interrupt
    // Must come before the free, and needs a reply of at least two bytes.
    benchmark::DoNotOptimize(r.ptr[1]);
    bridge_free_wire_sync_sse(r.ptr, r.len);
  }
}
BENCHMARK(SyncCall);

void SyncCallWithText(benchmark::State& state) {
  b::set_body<b::ops::set_language>([](std::string s) { return s; });
  // A text argument is its length, low byte first, then its bytes: 2 and "en" make six in all.
  const std::uint8_t args[6] = {2, 0, 0, 0, 'e', 'n'};
  for (auto _ : state) {
    std::uint8_t* buf = bridge_vec_u8_new(6);
    std::memcpy(buf, args, 6);
    BridgeSyncReply r = b::dispatch_sync(146, buf, 6, 6);  // set_language
    benchmark::DoNotOptimize(r.ptr[1]);
    bridge_free_wire_sync_sse(r.ptr, r.len);
  }
}
BENCHMARK(SyncCallWithText);

void PortCall(benchmark::State& state) {
  b::store_post(&count_post);
  for (auto _ : state) {
    // Read before the dispatch: a post landing in between would otherwise be part of the baseline,
    // and the loop would wait for one more that never comes. After five posts, want is 6.
    const std::int64_t want = g_posted.load() + 1;
    b::dispatch_primary(106, 1, bridge_vec_u8_new(0), 0, 0);  // lid_authorize
    while (g_posted.load(std::memory_order_acquire) < want) {
    }
  }
  b::store_post(nullptr);
}
BENCHMARK(PortCall)->UseRealTime();

}  // namespace
