// The receive loop's decisions without its waiting: when an acknowledgement
// goes, what is applied, answered, reported or forwarded.
#include <gtest/gtest.h>

#include "tamba-core/net/link/receive.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace std::chrono_literals;
using tamba::proto::v1::LinkAck;

const PaceInstant t0 = PaceInstant{} + 1h;

TEST(AckDecide, DelayedBelowThresholdAtOnceFromIt) {
  AckState a = ack_state_new(1000, t0);
  EXPECT_FALSE(pace_ack_decide(a, 1000, t0 + 1ms));  // nothing counted: nothing at all
  EXPECT_FALSE(a.deadline);
  EXPECT_FALSE(pace_ack_decide(a, 1000 + 20000, t0 + 1ms));
  EXPECT_EQ(a.deadline, t0 + 6ms);
  EXPECT_FALSE(pace_ack_decide(a, 1000 + 32767, t0 + 3ms));  // an earlier deadline stays
  EXPECT_EQ(a.deadline, t0 + 6ms);
  EXPECT_EQ(a.seen_at, t0 + 3ms);
  // held_us runs from the newest counted arrival.
  LinkAck due = pace_ack_due(a, a.seen, t0 + 6ms);
  EXPECT_EQ(due.received, 1000u + 32767);
  EXPECT_EQ(due.held_us, 3000u);
  EXPECT_FALSE(a.deadline);

  AckState b = ack_state_new(0, t0);
  EXPECT_FALSE(pace_ack_decide(b, 32767, t0));
  auto now = pace_ack_decide(b, 32768, t0 + 1ms);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->received, 32768u);
  EXPECT_EQ(now->held_us, 0u);
  EXPECT_FALSE(b.deadline);
  EXPECT_EQ(b.acked, 32768u);
}

TEST(AckDecide, HeldTimeSaturates) {
  AckState a = ack_state_new(0, t0);
  EXPECT_EQ(pace_ack_due(a, 0, t0 + 2h).held_us, 4294967295u);
}

Envelope on(std::uint32_t stream, Envelope e) {
  e.stream = stream;
  return e;
}
Envelope ack_of(std::uint64_t received) {
  Envelope e;
  LinkAck a;
  a.received = received;
  e.body.set_link_ack(a);
  return e;
}
Envelope pong_of(std::uint64_t nonce) {
  Envelope e;
  tamba::proto::v1::Pong p;
  p.nonce = nonce;
  e.body.set_pong(p);
  return e;
}

TEST(LinkCore, StreamZeroControlIsHandledElsewhereForwarded) {
  auto shared = link_shared_new(100, t0);
  ASSERT_TRUE(pacer_on_send(shared->pacer, 600, false, t0));
  LinkCore core(LinkId{"desk", 3}, shared, 0, t0);
  const std::uint64_t wall = 1'700'000'000'000;

  // The peer's acknowledgement reaches the pacer and wakes the sender.
  auto woken = shared->wake.subscribe();
  auto s = core.on_envelope(ack_of(600), t0 + 2ms, wall);
  EXPECT_FALSE(s.end);
  EXPECT_FALSE(s.report);
  EXPECT_EQ(shared->pacer.acked, 600u);
  EXPECT_TRUE(woken.ready());

  // Ping is answered with the same nonce.
  s = core.on_envelope(LinkCore::ping(42), t0, wall);
  ASSERT_EQ(s.send.size(), 1u);
  ASSERT_TRUE(s.send[0].body.pong());
  EXPECT_EQ(s.send[0].body.pong()->nonce, 42u);
  EXPECT_EQ(s.send[0].stream, 0u);

  // Pong: a round trip; from the future it is 0; nonce 0 is dropped.
  struct {
    std::uint64_t nonce;
    std::optional<std::uint64_t> rtt;
  } pongs[] = {{wall - 250, 250}, {wall + 999, 0}, {0, std::nullopt}};
  for (const auto& p : pongs) {
    s = core.on_envelope(pong_of(p.nonce), t0, wall);
    EXPECT_TRUE(s.send.empty());
    if (!p.rtt) {
      EXPECT_FALSE(s.report);
      continue;
    }
    ASSERT_TRUE(s.report && std::holds_alternative<LinkHeard>(*s.report));
    const auto& h = std::get<LinkHeard>(*s.report);
    EXPECT_EQ(h.device_id, "desk");
    EXPECT_EQ(h.epoch, 3u);
    EXPECT_EQ(h.nonce, p.nonce);
    EXPECT_EQ(h.rtt_ms, *p.rtt);
  }

  // Only these stay with the loop; the reader may hand on anything else.
  for (const Envelope& e : {ack_of(600), LinkCore::ping(42), pong_of(0), pong_of(wall)})
    EXPECT_FALSE(LinkCore::forwarded(e));

  // The same bodies on another stream, and anything else, go to the owner.
  for (Envelope e : {on(4, ack_of(600)), on(4, LinkCore::ping(1)), on(9, pong_of(5)), Envelope{}}) {
    EXPECT_TRUE(LinkCore::forwarded(e));
    s = core.on_envelope(e, t0, wall);
    ASSERT_TRUE(s.report && std::holds_alternative<PeerMessage>(*s.report));
    EXPECT_EQ(std::get<PeerMessage>(*s.report).envelope, e);
    EXPECT_EQ(std::get<PeerMessage>(*s.report).epoch, 3u);
    EXPECT_TRUE(s.send.empty());
  }
  EXPECT_EQ(shared->pacer.acked, 600u);
}

TEST(LinkCore, AcknowledgementAboveSentEndsTheLink) {
  auto shared = link_shared_new(100, t0);
  LinkCore core(LinkId{"desk", 1}, shared, 0, t0);
  auto woken = shared->wake.subscribe();
  EXPECT_FALSE(core.on_envelope(ack_of(100), t0, 0).end);  // equal: nothing changes
  auto s = core.on_envelope(ack_of(101), t0, 0);
  EXPECT_TRUE(s.end);
  EXPECT_FALSE(s.report);
  EXPECT_TRUE(woken.ready());  // woken after a refusal too
}

}  // namespace
