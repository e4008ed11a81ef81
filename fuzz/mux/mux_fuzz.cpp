// Arbitrary envelopes from the peer, mixed with the local side's own steps
// (open, write within credit, read, consume, close, release, link loss and
// resume), into the link's receive decisions and the multiplexer. Checks
// that nothing a peer sends makes a stream buffer more than its window, or
// the gone list outgrow its cap.
//
// Input: records of an op byte, then for a peer op (top bit set) a
// two-byte little-endian length and that many bytes of an encoded
// Envelope, for a local op one argument byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/net/mux/handle.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace tamba::core::mux;
namespace rt = tamba::core::rt;
using tamba::proto::Bytes;

rt::Runtime& runtime() {
  static rt::Runtime r(1, "mux-fuzz");
  return r;
}

void check(bool ok) {
  if (!ok) std::abort();
}

struct Harness {
  rt::ManualClock clock;
  std::shared_ptr<Mux> mux = Mux::create(clock);
  std::shared_ptr<LinkShared> shared = link_shared_new(0, clock.now());
  LinkCore core{LinkId{"fuzz", 1}, shared, 0, clock.now()};
  LinkSenders senders;
  LinkInputs inputs;
  std::map<std::uint32_t, StreamHandle> handles;
  std::uint64_t received_total = 0;

  Harness() { attach(); }

  void attach() {
    auto [tx, rx] = link_inputs_new();
    senders = std::move(tx);
    inputs = std::move(rx);
    mux->set_link({senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
                  1, 1);
  }
  void drain() {
    while (inputs.main.try_recv()) {
    }
    while (inputs.bulk.try_recv()) {
    }
  }

  void peer(Bytes bytes) {
    auto env = tamba::proto::decode<Envelope>(std::move(bytes));
    if (!env) return;
    received_total += 1;
    (void)core.on_frame(received_total, clock.now());
    if (env->stream == 0) {
      if (const auto* r = env->body.resume()) {
        mux->resume_apply(*r);
      } else {
        (void)core.on_envelope(*env, clock.now(), clock.now_ms());
      }
    } else {
      mux->dispatch(env->stream, *env);
    }
  }

  void local(std::uint8_t op, std::uint8_t arg) {
    const std::uint32_t id = 1 + arg % 8;
    auto it = handles.find(id);
    switch (op % 10) {
      case 0:
        if (it == handles.end()) {
          auto h = mux->open_stream(id, stream_open_request("fs.read", {}));
          if (h) handles.emplace(id, std::move(*h));
        }
        break;
      case 1:
        if (it != handles.end()) {
          std::uint64_t credit = 0;
          {
            auto& s = *it->second.stream();
            std::lock_guard lk(s.mu);
            if (s.limit_known && !s.end && !s.pending_end && s.send_limit > s.send_offset)
              credit = s.send_limit - s.send_offset;
          }
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(credit, 1 + arg * 300));
          if (n > 0)
            (void)rt::block_on(runtime().executor(),
                               it->second.write(Bytes(std::vector<std::uint8_t>(n, arg))));
        }
        break;
      case 2:
        if (it != handles.end()) {
          std::uint64_t taken = 0;
          while (auto item = it->second.try_recv())
            if (auto* b = std::get_if<Bytes>(&*item)) taken += b->size();
          it->second.consumed(taken);
        }
        break;
      case 3:
        if (it != handles.end()) (void)it->second.finish();
        break;
      case 4:
        if (it != handles.end()) it->second.close(stream_io("local"));
        break;
      case 5:
        if (it != handles.end()) handles.erase(it);
        break;
      case 6:
        mux->suspend_all();
        senders = {};
        inputs = {};
        break;
      case 7:
        attach();
        break;
      case 8:
        clock.advance(std::chrono::milliseconds(arg) * 500);
        break;
      case 9:
        mux->fail_all(stream_link_closed());
        break;
    }
  }

  void invariants() {
    check(mux->gone_count() < kGoneMax + 1);
    for (auto& [id, h] : handles) {
      auto& s = *h.stream();
      std::lock_guard lk(s.mu);
      // What waits for the reader never exceeds the window.
      check(s.consumed <= s.received && s.received <= s.grant);
      check(s.grant <= s.consumed + s.window && s.window <= kStreamWindowMax);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at++];
    if (op & 0x80) {
      if (at + 2 > size) break;
      const std::size_t len = data[at] | std::size_t(data[at + 1]) << 8;
      at += 2;
      const std::size_t n = std::min(len, size - at);
      h.peer(Bytes(std::vector<std::uint8_t>(data + at, data + at + n)));
      at += n;
    } else {
      h.local(op, data[at++]);
    }
    h.drain();
    h.invariants();
  }
  return 0;
}
