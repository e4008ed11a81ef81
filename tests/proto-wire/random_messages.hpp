// Random instances of the test schema, reproducible from a seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "tests/proto-wire/test.wire.hpp"

namespace wiretest {

namespace tw = tamba::proto::wiretest;

// Builds test messages field by field from one seeded 64-bit Mersenne Twister, so the same seed
// and the same sequence of calls give the same messages. envelope() picks a body and hands over to
// the builder for that message, and the builders take their numbers, floats and text from the
// private draws. Each draw advances the shared generator, so adding, removing or reordering one
// changes what follows for existing seeds. A field whose draw fails keeps its default.
class RandomMessages {
 public:
  // With with_nan false, real() returns 1.0f where it would return NaN. Neither path draws again,
  // so the rest of the sequence for a seed is unchanged.
  explicit RandomMessages(uint64_t seed, bool with_nan = true) : rng_(seed), with_nan_(with_nan) {}

  tw::Envelope envelope() {
    tw::Envelope e;
    if (chance(2)) e.stream = u32();
    // clang-format off
    switch (pick(10)) {
      // Ten equal slots: 0 to 8 have their own case and 9 falls to default. A new member needs a
      // larger pick bound as well as a case.
      case 0: break;  // no body
      case 1: e.body.set_hello(hello()); break;
      case 2: e.body.set_error({i32(), text()}); break;
      case 3: e.body.set_session_list(session_list()); break;
      case 4: e.body.set_detach({}); break;
      case 5: e.body.set_output(output()); break;
      case 6: e.body.set_get_status({}); break;
      case 7: e.body.set_settings(settings()); break;
      case 8: e.body.set_agent_action(agent_action()); break;
      default: e.body.set_hook_event(hook_event()); break;
    }
    // clang-format on
    return e;
  }

  tw::Hello hello() {
    tw::Hello h;
    if (chance(2)) h.device_name = text();
    if (chance(2)) h.role = i32();
    if (chance(2)) h.version = u32();
    h.headless = chance(2);
    // The cast takes arbitrary 32-bit numbers, negative ones included, not just named enumerators.
    if (chance(3)) h.kind = tw::Role(i32());
    if (chance(2)) h.clock_ms = static_cast<int64_t>(u64());
    return h;
  }

  tw::Output output() {
    tw::Output o;
    if (chance(2)) o.seq = u32();
    // Up to 200 pieces, so the length can pass 127 and need a two-byte prefix.
    if (chance(2)) o.data = tamba::proto::Bytes::copy(text(200));
    if (chance(3)) o.compression = i32();
    if (chance(3)) o.raw_len = u32();
    if (chance(2)) o.at_ms = u64();
    return o;
  }

  tw::SessionInfo session_info() {
    tw::SessionInfo s;
    if (chance(2)) s.id = u32();
    if (chance(2)) s.title = text();
    for (int i = pick(3); i > 0; --i) s.argv.push_back(text());
    if (chance(3)) s.controller = tw::Participant{i32(), text()};
    if (chance(3)) s.paused = chance(2);
    // Half of the present values are an explicit zero, which must stay distinct from absent.
    if (chance(3)) s.after = chance(2) ? 0 : u64();
    if (chance(3)) {
      tw::Usage& u = s.usage.emplace();
      if (chance(2)) u.model = text();
      if (chance(2)) u.context_tokens = u64();
      if (chance(2)) u.context_window = u64();
      for (int i = pick(3); i > 0; --i) u.limits.push_back({text(), real()});
    }
    if (chance(3)) s.preview = tamba::proto::Bytes::copy(text());
    for (int i = pick(3); i > 0; --i) s.chunks.push_back(tamba::proto::Bytes::copy(text()));
    if (chance(2)) s.started_ms = static_cast<int64_t>(u64());
    if (chance(2)) s.progress = real();
    if (chance(2)) s.cwd = text();
    s.outdated = chance(2);
    return s;
  }

  tw::SessionList session_list() {
    tw::SessionList l;
    for (int i = pick(4); i > 0; --i) l.sessions.push_back(session_info());
    l.paused = chance(2);
    return l;
  }

  tw::Settings settings() {
    tw::Settings s;
    // A repeated key overwrites its earlier value, so the map may hold fewer pairs than were
    // drawn.
    for (int i = pick(4); i > 0; --i)
      s.values[chance(5) ? std::string() : text()] = chance(4) ? std::string() : text();
    return s;
  }

  tw::AgentAction agent_action() {
    tw::AgentAction a;
    if (chance(2)) a.id = u32();
    // clang-format off
    switch (pick(6)) {
      case 0: break;
      case 1: a.action.set_answer({text()}); break;
      case 2: a.action.set_interrupt(chance(2)); break;
      case 3: a.action.set_set_mode(text()); break;
      case 4: a.action.set_send_keys(text()); break;
      default: a.action.set_close(chance(2)); break;
    }
    // clang-format on
    return a;
  }

  tw::HookEvent hook_event() {
    tw::HookEvent h;
    if (chance(2)) h.name = text();
    for (int i = pick(5); i > 0; --i) h.lineage.push_back(u32());
    return h;
  }

 private:
  // Gives 0 to n - 1; n must be positive, since zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int n) { return pick(n) == 0; }

  // Values spread over every varint length.
  uint64_t u64() {
    // Drawing the width first makes short values common: 7 bits leaves 0 to 127, and 0 bits gives
    // 0.
    unsigned bits = static_cast<unsigned>(pick(65));
    uint64_t v = rng_();
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    return bits == 64 ? v : v & ((uint64_t(1) << bits) - 1);
  }
  uint32_t u32() { return static_cast<uint32_t>(u64()); }
  int32_t i32() { return static_cast<int32_t>(u32()); }

  float real() {
    // clang-format off
    switch (pick(6)) {
      case 0: return 0.0f;
      case 1: return with_nan_ ? std::nanf("") : 1.0f;
      case 2: return -1.5f;
      // Steps of 0.01 from -100 to 99.99.
      default: return static_cast<float>(static_cast<double>(rng_() % 20000) / 100.0 - 100.0);
    }
    // clang-format on
  }

  // Short texts, ASCII and multi-byte, sometimes empty.
  std::string text(int max = 12) {
    // Pieces are one to four bytes long, and max counts pieces, not bytes. The 9 in pick must
    // match this array.
    static const char* pieces[] = {
        "a", "Z", "0", " ", "-", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F"};
    std::string s;
    for (int n = pick(max + 1); n > 0; --n) s += pieces[pick(9)];
    return s;
  }

  std::mt19937_64 rng_;
  bool with_nan_;
};

}  // namespace wiretest
