// The computer's verdict after the handshake: a fixed 5-second deadline,
// status 4 waits on within it, texts and codes by status, the pairing
// proof. The computer's side is a channel end sharing keys in memory; the
// handshake itself runs against the stand-in computer in dial_test.
#include <gtest/gtest.h>

#include <thread>

#include "support/loopback.hpp"
#include "tamba-core/net/dial/secure.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::dial;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
using tamba::proto::Bytes;
using tamba::proto::v1::Envelope;

// Frames pass through a channel, so reads wait like on a socket.
class PipeTransport final : public FrameTransport {
 public:
  explicit PipeTransport(rt::Receiver<std::vector<std::uint8_t>> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<FrameRead> read_frame() override {
    auto f = co_await rx_.recv();
    co_return std::optional<std::vector<std::uint8_t>>(std::move(f));
  }
  boost::asio::awaitable<tamba::Result<void>> write_frame(std::span<const std::uint8_t>) override {
    co_return tamba::Result<void>();
  }
  tamba::Result<void> close_write() override { return {}; }

 private:
  rt::Receiver<std::vector<std::uint8_t>> rx_;
};

using tamba::testing::fixed_key;

Envelope result(int status, std::string message = {}, std::vector<std::uint8_t> proof = {}) {
  Envelope e;
  tamba::proto::v1::HandshakeResult r;
  r.status = status;
  r.message = std::move(message);
  r.pair_proof = Bytes(std::move(proof));
  e.body.set_handshake_result(std::move(r));
  return e;
}
Envelope ping() {
  Envelope e;
  e.body.set_ping(tamba::proto::v1::Ping{});
  return e;
}

// One step of the computer: wait this long, then send (or hang up).
struct Step {
  std::chrono::milliseconds after;
  std::optional<Envelope> send;  // nothing: close
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::chrono::milliseconds end_at;  // when the outcome is due, from the handshake
  std::optional<std::string> text;   // nothing: a link
  std::optional<std::uint32_t> code;
  bool pairing = false;
};

std::vector<std::uint8_t> proof_bytes() { return std::vector<std::uint8_t>(32, 7); }

struct VerdictTest : ::testing::TestWithParam<Case> {};

TEST_P(VerdictTest, Outcome) {
  const Case& c = GetParam();
  tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
  rt::Runtime runtime{2, "verdict-test"};
  rt::ManualClock clock;
  auto [tx, rx] = rt::unbounded_channel<std::vector<std::uint8_t>>();
  auto transport = std::make_shared<PipeTransport>(std::move(rx));
  HandshakeOutcome link{
      SecureChannel::make(transport, {fixed_key(1), fixed_key(2)}), {}, {}, {}, {}, std::nullopt};
  if (c.pairing)
    link.expected_proof = tamba::crypto::Secret32(std::span<const std::uint8_t, 32>(proof_bytes()));
  auto computer = SecureChannel::make(
      std::make_shared<PipeTransport>(rt::Receiver<std::vector<std::uint8_t>>()),
      {fixed_key(2), fixed_key(1)});
  DialTarget target{"dev", "Studio", tamba::crypto::identity_generate(), HandshakeMode::Connect,
                    std::nullopt};
  auto task = rt::spawn(runtime.executor(), await_verdict(std::move(link), target, clock));

  auto parked = [&] {
    while (clock.sleepers() == 0 && !task.is_finished()) std::this_thread::sleep_for(1ms);
  };
  std::chrono::milliseconds now{0};
  auto advance_to = [&](std::chrono::milliseconds at) {
    parked();
    if (at > now) clock.advance(at - now);
    now = std::max(now, at);
  };
  for (auto& s : c.steps) {
    advance_to(s.after);
    if (!s.send) {
      tx = {};
      break;
    }
    auto frames = secure_envelope_frames(computer.sender, *s.send, true);
    ASSERT_TRUE(frames.ok());
    for (auto& f : *frames) tx.send(std::move(f));
  }
  // Not a moment early.
  if (c.end_at > now + 1ms) {
    advance_to(c.end_at - 1ms);
    parked();
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(task.is_finished()) << c.what;
  }
  advance_to(c.end_at);
  auto outcome = rt::block_on(runtime.executor(), task.join());
  if (!c.text) {
    EXPECT_TRUE(outcome.ok()) << c.what << ": " << (outcome ? "" : outcome.error().text());
    return;
  }
  ASSERT_FALSE(outcome.ok()) << c.what;
  EXPECT_EQ(outcome.error().text(), *c.text) << c.what;
  EXPECT_EQ(outcome.error().code, c.code) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VerdictTest,
    ::testing::Values(Case{"pings only",
                           {{0ms, ping()}, {1000ms, ping()}, {4900ms, ping()}},
                           5000ms,
                           "no answer from the other device",
                           std::nullopt},
                      Case{"4 then 1 two seconds later",
                           {{0ms, result(4)}, {2000ms, result(1)}},
                           2000ms,
                           std::nullopt,
                           std::nullopt},
                      Case{"4 and nothing after",
                           {{0ms, result(4)}, {3000ms, result(4)}},
                           5000ms,
                           "no answer from the other device",
                           std::nullopt},
                      Case{"disk full",
                           {{100ms, ping()}, {200ms, result(7, "disk full")}},
                           200ms,
                           "Studio: disk full",
                           7u},
                      Case{"status 12", {{0ms, result(12, "later")}}, 0ms, "Studio: later", 0u},
                      Case{"unpaired", {{0ms, result(2)}}, 0ms, "Studio unpaired this device", 2u},
                      Case{"paused", {{0ms, result(3)}}, 0ms, "Studio paused remote access", 3u},
                      Case{"closed first",
                           {{1000ms, std::nullopt}},
                           1000ms,
                           "the other device closed the connection",
                           std::nullopt},
                      Case{"pairing with the right proof",
                           {{0ms, result(1, "", proof_bytes())}},
                           0ms,
                           std::nullopt,
                           std::nullopt,
                           true},
                      Case{"pairing with a short proof",
                           {{0ms, result(1, "", std::vector<std::uint8_t>(31, 7))}},
                           0ms,
                           "the other device does not know the pairing code",
                           std::nullopt,
                           true},
                      Case{"pairing proof checked on 4 too",
                           {{0ms, result(4)}},
                           0ms,
                           "the other device does not know the pairing code",
                           std::nullopt,
                           true},
                      Case{"no proof needed for a refusal",
                           {{0ms, result(2)}},
                           0ms,
                           "Studio unpaired this device",
                           2u,
                           true}));

}  // namespace
