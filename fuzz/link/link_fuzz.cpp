// The link's receive decisions under arbitrary decoded envelopes from the
// peer, mixed with the sender's own sends, counted frames and clock steps.
// Checks what each envelope must do (apply, answer, report or forward),
// that the acknowledgement state and the pacer keep their invariants, and
// that nothing the peer sends makes the link hold more than it sent.
//
// Input: records of an op byte and its arguments (see the switch below).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tamba-core/net/link/receive.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Input {
  std::span<const std::uint8_t> rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::uint32_t u16() { return std::uint32_t(byte()) << 8 | byte(); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

void check_filter(const RateMaxFilter& f) {
  for (std::size_t i = 1; i < f.entries.size(); ++i) {
    check(f.entries[i - 1].rate > f.entries[i].rate);
    check(f.entries[i - 1].at <= f.entries[i].at);
  }
}

void check_pacer(const Pacer& p, std::size_t sends, PaceInstant now) {
  check(p.acked <= p.sent);
  check(p.in_flight.size() <= sends);
  std::uint64_t last = p.acked;
  for (const auto& r : p.in_flight) {
    check(r.end > last);
    last = r.end;
  }
  check_filter(p.max_rate);
  check_filter(p.max_rate_all);
  std::uint64_t bytes = 0;
  PaceDuration interval{};
  for (const auto& s : p.recent) {
    bytes += s.delivered;
    interval += s.interval;
  }
  check(bytes == p.recent_bytes && interval == p.recent_interval);
  const std::uint64_t piece = bulk_piece_size(p, now);
  check(piece >= kPieceMin && piece <= kPieceMax);
  const std::uint64_t window = pacer_window(p, now);
  check(window >= 2 * kPieceMin && window <= kWindowMax);
}

struct Harness {
  rt::ManualClock clock;
  std::shared_ptr<LinkShared> shared = link_shared_new(0, clock.now());
  LinkCore core{LinkId{"fuzz", 1}, shared, 0, clock.now()};
  std::uint64_t received = 0;   // counted bytes from the peer
  std::uint64_t sent = 0;       // counted bytes to the peer
  std::uint64_t acked_out = 0;  // newest LinkAck this side sent
  std::size_t sends = 0;

  void our_ack(const Envelope& e) {
    const auto* a = e.body.link_ack();
    check(a != nullptr && e.stream == 0);
    check(a->received == received && a->received >= acked_out);
    acked_out = a->received;
    check(core.ack().acked == received && !core.ack().deadline);
  }

  void frame(std::uint32_t counted) {
    const PaceInstant now = clock.now();
    const AckState before = core.ack();
    received += counted;
    auto ack = core.on_frame(received, now);
    const AckState& after = core.ack();
    if (counted == 0) {
      check(!ack && after.deadline == before.deadline && after.seen == before.seen);
      return;
    }
    check(after.seen == received && after.seen_at == now);
    if (received - before.acked >= kAckAtOnce) {
      check(ack.has_value());
      our_ack(*ack);
      check(ack->body.link_ack()->held_us == 0);
    } else {
      check(!ack && after.deadline);
      check(*after.deadline == (before.deadline ? *before.deadline : now + kAckDelay));
    }
  }

  // False once the link has ended.
  bool peer(const Envelope& env) {
    const PaceInstant now = clock.now();
    const std::uint64_t wall = clock.now_ms();
    const std::uint64_t sent_before = shared->pacer.sent, acked_before = shared->pacer.acked;
    const std::uint64_t wakes = shared->wake.get();
    const bool forwarded = LinkCore::forwarded(env);
    auto s = core.on_envelope(env, now, wall);
    const auto& b = env.body;
    // The reader hands on exactly what the loop would only hand on.
    check(forwarded == (s.report && std::holds_alternative<PeerMessage>(*s.report)));
    if (env.stream == 0 && b.link_ack()) {
      const std::uint64_t r = b.link_ack()->received;
      check(s.end == (r > sent_before) && s.send.empty() && !s.report);
      check(shared->wake.get() == wakes + 1);  // woken after a refusal too
      check(shared->pacer.acked == (r > acked_before && !s.end ? r : acked_before));
      return !s.end;
    }
    check(!s.end);
    check(shared->wake.get() == wakes);
    if (env.stream == 0 && b.ping()) {
      check(s.send.size() == 1 && !s.report);
      check(s.send[0].stream == 0 && s.send[0].body.pong() &&
            s.send[0].body.pong()->nonce == b.ping()->nonce);
    } else if (env.stream == 0 && b.pong()) {
      const std::uint64_t n = b.pong()->nonce;
      check(s.send.empty());
      if (n == 0) {
        check(!s.report);
      } else {
        const auto* h = s.report ? std::get_if<LinkHeard>(&*s.report) : nullptr;
        check(h && h->nonce == n && h->rtt_ms == (wall > n ? wall - n : 0) && h->epoch == 1);
      }
    } else {
      const auto* m = s.report ? std::get_if<PeerMessage>(&*s.report) : nullptr;
      check(m && m->envelope == env && s.send.empty());
    }
    return true;
  }

  void send(std::uint32_t bytes, bool backlogged) {
    if (bytes == 0) return;
    sent += bytes;
    ++sends;
    std::lock_guard lk(shared->mu);
    check(pacer_on_send(shared->pacer, sent, backlogged, clock.now()));
  }

  void ack_due() {
    const auto& d = core.ack().deadline;
    if (!d || clock.now() < *d) return;
    our_ack(core.on_ack_due(received, clock.now()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{std::span<const std::uint8_t>(data, size)};
  Harness h;
  static constexpr PaceDuration kSteps[8] = {0us, 50us, 1ms, 4ms, 5ms, 200ms, 2s, 10s};
  while (!in.rest.empty()) {
    const std::uint8_t op = in.byte();
    switch (op % 6) {
      case 0: {  // an envelope from the peer, in one counted or uncounted frame
        auto env = tamba::proto::decode_slice<Envelope>(in.take(in.u16()));
        if (!env.ok()) break;
        h.frame((op & 8) ? 0 : 17 + std::uint32_t(env->body.link_ack() ? 0 : in.u16()));
        if (!h.peer(*env)) return 0;
        break;
      }
      case 1: {  // the peer acknowledges, from below what was sent to above it
        Envelope e;
        tamba::proto::v1::LinkAck a;
        const std::int64_t delta = std::int64_t(in.u16()) - 0x8000;
        a.received = delta < 0 && std::uint64_t(-delta) > h.sent ? 0 : h.sent + delta;
        a.held_us = std::uint32_t(in.u16()) << (op >> 4);
        e.body.set_link_ack(a);
        h.frame(0);
        if (!h.peer(e)) return 0;
        break;
      }
      case 2:  // a counted frame whose envelope is not complete yet
        h.frame(in.u16());
        break;
      case 3:  // this side sends
        h.send(in.u16() + 1, (op & 8) != 0);
        break;
      case 4:
        h.clock.advance(kSteps[(op >> 3) & 7] * (1 + in.byte()));
        h.ack_due();
        break;
      case 5: {
        std::lock_guard lk(h.shared->mu);
        (void)pacer_can_send(h.shared->pacer, h.clock.now());
        break;
      }
    }
    std::lock_guard lk(h.shared->mu);
    check_pacer(h.shared->pacer, h.sends, h.clock.now());
  }
  return 0;
}
