// Pairing against the stand-in computer over loopback: QR, typed code and
// nearby offers, the computer's scripted answers, the states the user sees
// and the row that is kept.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>

#include "support/computer.hpp"
#include "tamba-core/service/pairing/pairing.hpp"
#include "tamba-crypto/encoding.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::pairing;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace crypto = tamba::crypto;
using tamba::testing::StandInComputer;

constexpr std::string_view kToken = "0102030405060708";

// The unpadded URL alphabet has no '+', '/' or '=', characters that would carry a meaning of their
// own inside the query string qr_of builds.
std::string b64(std::span<const std::uint8_t> b) {
  return crypto::base64_encode(b, crypto::Base64::url_unpadded);
}

// Keys and address are separate arguments, so a test can combine one computer's keys with the
// address of another. The key's ed25519 half is dereferenced and must be present.
std::string qr_of(const ComputerKey& key, const std::string& addrs) {
  const std::vector<std::uint8_t> token{1, 2, 3, 4, 5, 6, 7, 8};
  return "quorlet://pair?v=1&e=" + b64(*key.ed25519) + "&k=" + b64(key.x25519) +
         "&id=" + crypto::key_fingerprint(*key.ed25519) + "&t=" + b64(token) + "&a=" + addrs;
}

// Runs pairing_task to its end on the fixture's own runtime and records each event it reports. The
// tests then compare the recorded states, the texts of the last event and the returned row.
struct PairingTest : ::testing::Test {
  rt::Runtime runtime{2, "pairing-test"};
  std::mutex mu;
  std::vector<PairingEvent> events;

  void SetUp() override { tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en); }

  // The event callback captures this, so neither the context nor a task holding a copy of it may
  // outlive the fixture. A test may still change the returned context, for example to replace the
  // clock.
  PairingContext context(std::vector<NearbyOffer> offers = {}) {
    PairingContext c{
        crypto::identity_generate(), "Test phone", 2, std::move(offers), nullptr, {}, {},
        &rt::system_clock(),         {},           {}};
    c.event = [this](PairingEvent e) {
      // A test can poll states() while the task is still running, so writes and reads of events go
      // through the same mutex.
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    };
    return c;
  }
  std::vector<std::string> states() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    // The order must follow the numeric values of PairState, because the state is cast to an
    // index: value 3 reads "paired". A sixth state would make at() throw instead of reading past
    // the array.
    static constexpr std::array<const char*, 5> kNames{"searching", "connecting",
                                                       "waiting_approval", "paired", "failed"};
    for (auto& e : events) out.emplace_back(kNames.at(static_cast<std::size_t>(e.state)));
    return out;
  }
  // Returns a copy, so the caller can use it after the lock is released. At least one event must
  // have been recorded, since back() on an empty vector is undefined.
  PairingEvent last_event() {
    std::lock_guard lk(mu);
    return events.back();
  }
  // Blocks the test until the task is done. An empty result means that pairing failed; the reason
  // is then in last_event(), which is why the assertions print it.
  std::optional<PairedComputer> pair(PairRequest r, PairingContext c) {
    return rt::block_on(runtime.executor(), pairing_task(std::move(r), std::move(c)));
  }
};

TEST_F(PairingTest, QrWithApprovalKeepsBothKeys) {
  // Answer 4 puts the phone into waiting_approval and answer 1 completes the pairing, so this
  // script yields the three states compared below.
  StandInComputer computer({"--token", std::string(kToken), "--verdicts", "4,1@0.2"});
  auto ctx = context();
  // Read before pairing starts, from the same clock the context uses, as the lower bound for the
  // row's paired_at_ms.
  const auto now_ms = rt::system_clock().now_ms();
  auto done = pair(PairQr{qr_of(computer.key(), computer.addr().to_string())}, ctx);
  ASSERT_TRUE(done) << last_event().second;
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "waiting_approval", "paired"}));
  // Held to the end of the test. states() and last_event() lock the same non-recursive mutex, so
  // they must not be called below this line.
  std::lock_guard lk(mu);
  EXPECT_EQ(events[0].first, computer.addr().to_string());
  EXPECT_EQ(computer.until("TAG "), "TAG ok");
  // Cuts off the four characters of "SAS ". What remains has to equal the second text of the
  // waiting_approval event, so that phone and computer show the same string.
  const std::string sas = computer.until("SAS ").substr(4);
  EXPECT_EQ(events[1].first, "Stand-in computer");
  EXPECT_EQ(events[1].second, sas);

  const store::PeerRow& row = done->row;
  EXPECT_EQ(row.keys.ed25519, *computer.key().ed25519);
  EXPECT_EQ(row.keys.x25519, computer.key().x25519);
  EXPECT_EQ(row.device_id, crypto::key_fingerprint(row.keys.ed25519));
  EXPECT_EQ(row.name, "Stand-in computer");
  EXPECT_EQ(row.kind, 1);
  EXPECT_EQ(row.last_addr, computer.addr().to_string());
  EXPECT_GE(row.paired_at_ms, static_cast<std::int64_t>(now_ms));
  EXPECT_EQ(row.paired_at_ms, row.last_seen_ms);
  EXPECT_EQ(events[2], (PairingEvent{PairState::paired, row.name, row.device_id}));
}

TEST_F(PairingTest, QrNamingOtherKeysIsRefused) {
  StandInComputer computer({"--token", std::string(kToken), "--verdicts", "1"});
  StandInComputer other({"--token", std::string(kToken), "--verdicts", "1"});
  // The code shows one computer's keys; another one answers at the address.
  auto done = pair(PairQr{qr_of(other.key(), computer.addr().to_string())}, context());
  EXPECT_FALSE(done);
  EXPECT_EQ(last_event().first, "wrong_computer");
}

TEST_F(PairingTest, CodeWithAddressIsTrimmedAndProven) {
  StandInComputer computer({"--code", "123456", "--verdicts", "1"});
  auto done = pair(PairCode{" " + computer.addr().to_string() + " ", " 123456 "}, context());
  ASSERT_TRUE(done) << last_event().second;
  EXPECT_EQ(computer.until("PROOF "), "PROOF ok");
  EXPECT_EQ(done->row.keys.ed25519, *computer.key().ed25519);
}

TEST_F(PairingTest, AnswersOfTheComputer) {
  struct Case {
    std::vector<std::string> args;
    std::string code, text;
  };
  // The phone types 123456 in every row. Only the first computer holds another code; the other
  // rows fail through the scripted answer, the proof, the hang-up or the protocol number.
  const std::vector<Case> cases{
      {{"--code", "654321", "--verdicts", "5:wrong"}, "wrong_code", "Incorrect pairing code"},
      {{"--code", "123456", "--verdicts", "5"}, "declined", "Pairing was declined on the computer"},
      {{"--code", "123456", "--verdicts", "3"}, "paused", "This computer paused remote access"},
      {{"--code", "123456", "--verdicts", "6"},
       "expired",
       "The pairing code has expired. Open pairing on the computer again."},
      {{"--code", "123456", "--verdicts", "2:busy"}, "failed", "Pairing failed: busy"},
      {{"--code", "123456", "--verdicts", "4", "--wrong-proof"},
       "wrong_computer",
       "The computer that answered doesn't know this code: it isn't the one showing it"},
      {{"--code", "123456", "--hangup-after-opening"},
       "outdated",
       "Ovrel on this computer is too old to pair with a code. Update it there first, or scan "
       "the QR code."},
      {{"--code", "123456", "--verdicts", "1", "--protocol", "5"},
       "outdated",
       version_mismatch_text(true, std::nullopt)},
  };
  for (const auto& c : cases) {
    StandInComputer computer(c.args);
    auto done = pair(PairCode{computer.addr().to_string(), "123456"}, context());
    EXPECT_FALSE(done);
    const auto e = last_event();
    EXPECT_EQ(e.state, PairState::failed);
    EXPECT_EQ(e.first, c.code) << c.args[3];
    EXPECT_EQ(e.second, c.text) << c.args[3];
  }
}

TEST_F(PairingTest, OnlyAskingEndsAfter130Seconds) {
  StandInComputer computer({"--code", "123456", "--verdicts", "4"});
  // Declared before the task is spawned, because the context keeps a plain pointer to it; the join
  // below ends the task before the clock goes.
  rt::ManualClock clock;
  auto ctx = context();
  ctx.clock = &clock;
  auto h = rt::spawn(runtime.executor(),
                     pairing_task(PairCode{computer.addr().to_string(), "123456"}, ctx));
  // Polls in real time, since the connection is a real one and only the task's timers follow the
  // manual clock.
  for (int i = 0; i < 2000 && states().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(states(), (std::vector<std::string>{"connecting", "waiting_approval"}));
  // The clock may only move once the task sleeps on it. Time advanced earlier might not count
  // towards the wait, and the 129 s + 1 s below would then miss the limit.
  for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(129s);
  // Gives a timer that fired too early real time to finish the task, so that the next check can
  // notice it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  EXPECT_FALSE(rt::block_on(runtime.executor(), h.join()));
  EXPECT_EQ(last_event(),
            (PairingEvent{PairState::failed, "unreachable", "no answer from the other device"}));
}

TEST_F(PairingTest, RequestsThatNeverConnect) {
  // Neither address has a port, so this offer exists but leaves nothing to connect to:
  // "unreachable" without a connecting state. An id that is not in the list gives "gone" instead.
  const std::vector<NearbyOffer> offers{{"AAAAAAAAAAAAAAAA", {"not an address", "1.2.3.4"}, true}};
  struct Case {
    PairRequest request;
    std::vector<std::string> states;
    std::string code, text;
  };
  const std::vector<Case> cases{
      {PairQr{"https://example.com/pair"}, {"failed"}, "bad_qr", "This isn't a pairing QR code"},
      {PairCode{"127.0.0.1", "123456"}, {"failed"}, "bad_address", "Enter the address as IP:port"},
      {PairNearby{"BBBBBBBBBBBBBBBB", ""}, {"failed"}, "gone", "This computer is no longer nearby"},
      {PairNearby{"AAAAAAAAAAAAAAAA", ""}, {"failed"}, "unreachable", "Can't reach this computer"},
  };
  for (const auto& c : cases) {
    {
      // The rows share one fixture, and states() is compared as a whole list, so events of the row
      // before must be removed.
      std::lock_guard lk(mu);
      events.clear();
    }
    EXPECT_FALSE(pair(c.request, context(offers)));
    EXPECT_EQ(states(), c.states);
    EXPECT_EQ(last_event().first, c.code);
    EXPECT_EQ(last_event().second, c.text);
  }
  // A typed code with no offer open and no service: searching, then not found.
  events.clear();
  EXPECT_FALSE(pair(PairCode{std::nullopt, "123456"}, context()));
  EXPECT_EQ(states(), (std::vector<std::string>{"searching", "failed"}));
  EXPECT_EQ(last_event().second, "No computer nearby has pairing open");
}

TEST_F(PairingTest, NearbyChecksTheAnsweringKey) {
  StandInComputer computer({"--verdicts", "1"});
  // The device id is the fingerprint of the ed25519 key, which lets the phone check the key that
  // answers against the id it picked.
  const std::string id = crypto::key_fingerprint(*computer.key().ed25519);
  const std::string addr = computer.addr().to_string();
  // The offer claims another device id than the computer at its address.
  EXPECT_FALSE(
      pair(PairNearby{"AAAAAAAAAAAAAAAA", ""}, context({{"AAAAAAAAAAAAAAAA", {addr}, true}})));
  EXPECT_EQ(last_event().second, "A different computer answered than the one you picked");

  auto done = pair(PairNearby{id, ""}, context({{id, {addr}, true}}));
  ASSERT_TRUE(done) << last_event().second;
  EXPECT_EQ(done->row.device_id, id);
}

TEST_F(PairingTest, CodeSearchTriesNearbyOffersInOrder) {
  StandInComputer computer({"--code", "123456", "--verdicts", "1"});
  // The first candidate refuses at once; the second pairs.
  const std::vector<NearbyOffer> offers{{"AAAAAAAAAAAAAAAA", {"127.0.0.1:1"}, true},
                                        {"CCCCCCCCCCCCCCCC", {"127.0.0.1:2"}, false},
                                        {"BBBBBBBBBBBBBBBB", {computer.addr().to_string()}, true}};
  auto done = pair(PairCode{std::nullopt, "123456"}, context(offers));
  ASSERT_TRUE(done) << last_event().second;
  // Two connecting states for three offers: the middle one, whose flag is false, is passed over,
  // and the refusal by the first does not end the search.
  EXPECT_EQ(states(),
            (std::vector<std::string>{"searching", "connecting", "connecting", "paired"}));
  std::lock_guard lk(mu);
  EXPECT_EQ(events[1].first, "127.0.0.1:1");
  EXPECT_EQ(events[2].first, computer.addr().to_string());
}

}  // namespace
