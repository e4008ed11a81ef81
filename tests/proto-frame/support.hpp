// Hex helpers and seeded random Envelopes for the frame and entry tests.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace frametest {

namespace v1 = tamba::proto::v1;
using tamba::proto::Bytes;

// Frames read best with a space between bytes.
inline std::string hex(std::span<const uint8_t> bytes) { return tamba::testing::hex(bytes, true); }
using tamba::testing::unhex;

class RandomEnvelopes {
 public:
  explicit RandomEnvelopes(uint64_t seed) : rng_(seed) {}

  v1::Envelope envelope() {
    v1::Envelope e;
    if (chance(2)) e.stream = u32();
    auto& b = e.body;
    // clang-format off
    switch (pick(13)) {
      case 0: break;
      case 1: {
        v1::Hello h;
        h.protocol = u32();
        h.role = i32();
        h.device_name = text();
        h.ipc_token = bytes();
        for (int i = pick(3); i > 0; --i) h.features.push_back(text());
        b.set_hello(std::move(h));
        break;
      }
      case 2: b.set_error({i32(), text(), text()}); break;
      case 3: b.set_ping({u64()}); break;
      case 4: b.set_detach({}); break;
      case 5: b.set_get_status({}); break;
      case 6: {
        v1::Output o;
        o.seq = u64();
        o.data = bytes();
        o.compression = i32();
        o.raw_len = u32();
        b.set_output(std::move(o));
        break;
      }
      case 7: {
        v1::Snapshot s;
        s.seq = u64();
        s.cols = u32();
        s.screen = bytes();
        s.title = text();
        for (int i = pick(4); i > 0; --i) s.scrollback.push_back(bytes());
        for (int i = pick(3); i > 0; --i) s.region_history.push_back(bytes());
        s.packed = bytes();
        s.packed_len = u32();
        s.scrollback_continues = chance(2);
        b.set_snapshot(std::move(s));
        break;
      }
      case 8: {
        v1::SessionList l;
        for (int i = pick(3); i > 0; --i) l.sessions.push_back(session());
        l.paused = chance(2);
        l.device_id = text();
        b.set_session_list(std::move(l));
        break;
      }
      case 9: {
        v1::Settings s;
        if (chance(2)) s.values.emplace(text(), text());
        b.set_settings(std::move(s));
        break;
      }
      case 10: {
        v1::AgentEvents a;
        for (int i = pick(3); i > 0; --i) a.events.push_back(agent_event());
        a.more = chance(2);
        a.first = u64();
        b.set_agent_events(std::move(a));
        break;
      }
      case 11: b.set_stream_data({bytes(), chance(2), chance(2), u64()}); break;
      default: {
        v1::WakeInfo w;
        for (int i = pick(3); i > 0; --i) {
          v1::WakeInterface in;
          in.name = text();
          in.mac = bytes();
          in.prefix = u32();
          in.wifi = chance(2);
          w.interfaces.push_back(std::move(in));
        }
        w.network_wake = u32();
        b.set_wake_info(std::move(w));
        break;
      }
    }
    // clang-format on
    return e;
  }

  v1::SessionInfo session() {
    v1::SessionInfo s;
    s.id = text();
    s.title = text();
    s.pid = u32();
    s.started_at_ms = u64();
    s.state = i32();
    if (chance(2)) s.controller = v1::Participant{i32(), u64(), text(), i32()};
    for (int i = pick(3); i > 0; --i) s.features.push_back(text());
    return s;
  }

  v1::AgentEvent agent_event() {
    v1::AgentEvent e;
    e.seq = u64();
    e.at_ms = u64();
    if (chance(2)) {
      v1::AgentMessage m;
      m.role = i32();
      m.text = text();
      e.kind.set_agent_message(std::move(m));
    }
    return e;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int n) { return pick(n) == 0; }

  uint32_t u32() {
    // clang-format off
    switch (pick(4)) {
      case 0: return 0;
      case 1: return uint32_t(pick(200));
      default: return uint32_t(rng_());
    }
    // clang-format on
  }
  int32_t i32() { return chance(3) ? -int32_t(pick(1000)) : int32_t(u32()); }
  uint64_t u64() { return chance(3) ? 0 : uint64_t(rng_()) << pick(40); }

  std::string text() {
    static constexpr std::string_view fragments[] = {"", "a", "tamba", "\xC3\xA9t\xC3\xA9",
                                                     "\xE6\x96\x87"};
    std::string s;
    for (int i = pick(4); i > 0; --i) s += fragments[pick(5)];
    return s;
  }

  Bytes bytes() {
    std::vector<uint8_t> v(size_t(pick(3) == 0 ? pick(300) : pick(8)));
    for (auto& c : v) c = uint8_t(rng_());
    return Bytes(std::move(v));
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace frametest
