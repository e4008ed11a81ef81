// A live link against the stand-in computer over loopback TCP: pings,
// acknowledgements both ways, bulk pieces beside ordinary envelopes, an
// acknowledgement for more than was sent, a silent peer, and the end of the
// main input. Schedules run on a fake clock.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "link/envelopes.hpp"
#include "support/computer.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
using tamba::proto::Bytes;
using tamba::testing::keystroke;
using tamba::testing::reply;
using tamba::testing::StandInComputer;

std::mutex log_mu;
std::vector<std::string> log_lines;

void capture(std::string_view line) noexcept {
  std::lock_guard lk(log_mu);
  log_lines.emplace_back(line);
}

bool logged(std::string_view text) {
  std::lock_guard lk(log_mu);
  for (const auto& l : log_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// One link to a fresh stand-in; the fake clock unless asked otherwise.
struct Link {
  rt::ManualClock manual;
  rt::Runtime runtime{2};
  StandInComputer computer;
  LinkSenders senders;
  rt::Receiver<LinkEvent> events;
  rt::JoinHandle<void> task;

  explicit Link(std::vector<std::string> args) : computer(std::move(args)) {
    tamba::core::log::install_sink(&capture);
    auto out = rt::block_on(runtime.executor(), computer.connect());
    if (!out.ok()) throw std::runtime_error(out.error().text());
    auto [tx, inputs] = link_inputs_new();
    senders = std::move(tx);
    auto [etx, erx] = rt::unbounded_channel<LinkEvent>();
    events = std::move(erx);
    LinkTaskArgs a{LinkId{"desk", 7},
                   std::move(out->channel),
                   std::move(inputs),
                   senders.main.downgrade(),
                   [etx](LinkEvent e) { etx.send(std::move(e)); },
                   &manual};
    task = rt::spawn(runtime.executor(), client_link_pace_task(std::move(a)));
  }
  // Closing the main input ends the link the ordinary way: every task of
  // it has ended before the runtime goes.
  ~Link() {
    senders = {};
    try {
      (void)rt::block_on(runtime.executor(), rt::timeout(rt::system_clock(), 10s, task.join()));
    } catch (...) {
    }
    task.abort();
  }

  // The next report of type T, skipping others; none after 30 s of real
  // time (a hang guard, not a timing check).
  template <class T>
  std::optional<T> next() {
    return rt::block_on(runtime.executor(),
                        [](rt::Receiver<LinkEvent>& rx) -> rt::Task<std::optional<T>> {
                          for (;;) {
                            auto r = co_await rt::timeout(rt::system_clock(), 30s, rx.recv());
                            if (!r.ok() || !r->has_value()) co_return std::nullopt;
                            if (auto* t = std::get_if<T>(&**r)) co_return std::move(*t);
                          }
                        }(events));
  }
  bool has_pending_down() {
    while (auto e = events.try_recv())
      if (std::holds_alternative<LinkDown>(*e)) return true;
    return false;
  }

  void send(Envelope e) { ASSERT_EQ(senders.main.try_send(std::move(e)), rt::TrySend::sent); }
};

// The number after "key=" in a stand-in line.
std::uint64_t field(const std::string& line, std::string_view key) {
  auto at = line.find(std::string(key) + "=");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(line.substr(at + key.size() + 1));
}

TEST(Link, FirstPingAtOnceThenAcknowledgedAfterFiveMilliseconds) {
  Link l({"--link", "--frames"});
  // Before the clock moves at all.
  std::vector<std::string> seen;
  EXPECT_EQ(l.computer.until("ENVELOPE stream=0 body=ping", &seen).rfind("ENVELOPE", 0), 0u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].rfind("FRAME flags=0x00", 0), 0u);
  auto heard = l.next<LinkHeard>();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->device_id, "desk");
  EXPECT_EQ(heard->epoch, 7u);
  EXPECT_EQ(heard->nonce, l.manual.now_ms());
  EXPECT_EQ(heard->rtt_ms, 0u);

  // The Pong was counted and is below 32 KiB: acknowledged 5 ms later.
  l.manual.advance(4ms);
  std::this_thread::sleep_for(50ms);  // lets an early acknowledgement show
  l.manual.advance(1ms);
  seen.clear();
  std::string ack = l.computer.until("LINKACK", &seen);
  EXPECT_EQ(field(ack, "held_us"), 5000u);
  // Its own uncounted acknowledgements left out: exactly what it sent.
  EXPECT_EQ(field(ack, "received"), field(ack, "sent"));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 2].rfind("ENVELOPE stream=0 body=link_ack", 0), 0u);
  EXPECT_EQ(seen[seen.size() - 3].rfind("FRAME flags=0x04", 0), 0u);  // LinkAck is not counted
}

TEST(Link, AcknowledgesAtOnceFrom32KiBAndForwardsStreams) {
  Link l({"--link"});
  ASSERT_TRUE(l.next<LinkHeard>());
  Envelope open;
  open.stream = 5;
  tamba::proto::v1::Open o;
  o.window = 262144;
  o.service = "file";
  o.payload = Bytes::copy(std::string_view("40000"));
  open.body.set_open(o);
  l.send(open);
  // Without the clock moving: the 32,768-byte piece is acknowledged at once.
  std::string ack = l.computer.until("LINKACK");
  EXPECT_EQ(field(ack, "held_us"), 0u);
  EXPECT_GE(field(ack, "received"), 32768u);
  std::size_t data = 0;
  while (data < 40000) {
    auto m = l.next<PeerMessage>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->envelope.stream, 5u);
    if (auto* d = m->envelope.body.stream_data()) data += d->data.size();
  }
  EXPECT_EQ(data, 40000u);
}

TEST(Link, LargeRepliesGoAsBulkPiecesBetweenKeystrokes) {
  Link l({"--link", "--frames", "--acks-after", "input"});
  ASSERT_FALSE(l.computer.until("ENVELOPE stream=0 body=ping").empty());
  auto frames_of = [&](std::size_t payload) {
    l.send(reply(payload));
    std::vector<std::string> seen;
    EXPECT_FALSE(l.computer.until("ENVELOPE stream=0 body=reply", &seen).empty());
    std::vector<std::string> frames;
    for (auto& s : seen)
      if (s.rfind("FRAME", 0) == 0) frames.push_back(s.substr(0, 16));
    return frames;
  };
  // 16,512 bytes of payload: one ordinary frame.
  EXPECT_EQ(frames_of(16512), std::vector<std::string>{"FRAME flags=0x00"});
  // 16,513: bulk pieces of 1,024 bytes (no estimate yet), the last without "more".
  auto cut = frames_of(16513);
  ASSERT_GE(cut.size(), 17u);
  for (std::size_t i = 0; i + 1 < cut.size(); ++i) EXPECT_EQ(cut[i], "FRAME flags=0x03") << i;
  EXPECT_EQ(cut.back(), "FRAME flags=0x02");

  // A large reply fills the window while the stand-in holds its
  // acknowledgements back; keystrokes still go out at once, between its
  // pieces, and release the acknowledgements that let the rest follow.
  l.send(reply(400000));
  std::vector<std::string> seen;
  ASSERT_FALSE(l.computer.until("FRAME flags=0x03", &seen).empty());
  for (int i = 0; i < 3; ++i) l.send(keystroke());
  ASSERT_FALSE(l.computer.until("ENVELOPE stream=0 body=reply", &seen).empty());
  std::size_t bulk_before = 0, bulk_after = 0, keys = 0;
  for (auto& s : seen) {
    if (s.rfind("ENVELOPE stream=0 body=input", 0) == 0) ++keys;
    if (s.rfind("FRAME flags=0x03", 0) == 0 || s.rfind("FRAME flags=0x02", 0) == 0)
      (keys == 0 ? bulk_before : bulk_after)++;
  }
  EXPECT_EQ(keys, 3u);
  EXPECT_GT(bulk_before, 0u);
  EXPECT_GT(bulk_after, 0u);
}

TEST(Link, EnvelopesReadBehindBulkPiecesAreHandedOnFirstInTheirOrder) {
  // The stand-in writes a reply's two pieces, each followed by an output, at
  // once: each output passes the piece read before it (the second one the
  // piece that completes the reply), and they keep their order.
  Link l({"--link", "--bulk-behind"});
  l.send(keystroke());
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = l.next<PeerMessage>();
    ASSERT_TRUE(m.has_value());
    if (const auto* out = m->envelope.body.output()) {
      got.push_back("output " + std::to_string(out->seq));
    } else if (const auto* r = m->envelope.body.reply()) {
      got.push_back("reply " + std::to_string(r->payload.size()));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"output 1", "output 2", "reply 20000"}));
}

TEST(Link, EnvelopesReadInLargeChunksAndSmallOnesBehindThemKeepTheirOrderAndBytes) {
  // Each keystroke brings 48 outputs in one write, read in chunks large
  // enough to be opened beside the reading, then a small output in a write
  // of its own, which may be read while the chunks before it still open.
  constexpr std::uint64_t kBurst = 48;
  Link l({"--link", "--burst", std::to_string(kBurst)});
  for (int round = 0; round < 3; ++round) {
    l.send(keystroke());
    for (std::uint64_t seq = 1; seq <= kBurst + 1; ++seq) {
      auto m = l.next<PeerMessage>();
      ASSERT_TRUE(m.has_value());
      const auto* out = m->envelope.body.output();
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(out->seq, seq) << "round " << round;
      std::string want(1, 'e');
      if (seq <= kBurst) {
        want.resize(8000);
        for (std::size_t j = 0; j < want.size(); ++j) want[j] = static_cast<char>((seq + j) % 251);
      }
      ASSERT_EQ(out->data.view(), want) << "round " << round << " seq " << seq;
    }
  }
}

TEST(Link, AcknowledgementAboveSentEndsTheLink) {
  Link l({"--link", "--over-ack"});
  auto down = l.next<LinkDown>();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->device_id, "desk");
  EXPECT_EQ(down->epoch, 7u);
  EXPECT_TRUE(logged("link: acked for more than was sent, closing it"));
  EXPECT_FALSE(l.computer.until("CLOSED").empty());
}

TEST(Link, SilentPeerIsLostFortyFiveSecondsAfterItsLastFrame) {
  Link l({"--link", "--silent-after", "2"});
  ASSERT_TRUE(l.next<LinkHeard>());
  l.manual.advance(7s);  // the second ping, 2 s late; its Pong is the last frame
  ASSERT_TRUE(l.next<LinkHeard>());
  ASSERT_FALSE(l.computer.until("SILENT").empty());
  // Pings go on every 5 s; at 50 s from the start the link still lives,
  // since its last frame came at 7 s.
  for (int t = 10; t <= 50; t += 5) {
    l.manual.advance(t == 10 ? 3s : 5s);
    ASSERT_FALSE(l.computer.until("ENVELOPE stream=0 body=ping").empty()) << t;
  }
  EXPECT_FALSE(l.has_pending_down());
  l.manual.advance(1999ms);
  l.manual.advance(1ms);  // 52 s: 45 s after the last frame
  auto down = l.next<LinkDown>();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->epoch, 7u);
  EXPECT_FALSE(l.computer.until("CLOSED").empty());
}

TEST(Link, ClosedMainInputClosesTheWritingSideAndEndsTheLink) {
  Link l({"--link"});
  ASSERT_TRUE(l.next<LinkHeard>());
  l.senders = {};
  EXPECT_TRUE(l.next<LinkDown>());
  EXPECT_FALSE(l.computer.until("TOTAL").empty());
}

}  // namespace
