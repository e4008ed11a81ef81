// The connect race and the tasks around a link, on a manual clock with
// scripted paths; then real direct links to the stand-in computer.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/computer.hpp"
#include "tamba-core/service/connect/connect.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::connect;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
using boost::asio::ip::make_address;

dial::DialTarget target(std::optional<ComputerKey> key) {
  return {"DEV1", "Studio", tamba::crypto::identity_generate(), HandshakeMode::Connect, key};
}

// The channel is made from a null pointer, so this link is only good for being passed on; the
// tests read the fields beside it.
HandshakeOutcome fake_link() {
  return HandshakeOutcome{SecureChannel::make(nullptr, {}), {}, {}, {}, "", std::nullopt};
}
// The code ends up as the error number of the connect failure; without one that number is -1.
dial::DialFailure failure(std::string text, std::optional<std::uint32_t> code = std::nullopt,
                          std::optional<dial::ServiceError> service = std::nullopt) {
  return dial::DialFailure{HandshakeError(tamba::Error(std::move(text))), code, service};
}

// What the scripted paths saw, with the time since the start.
struct Journal {
  // The paths write from runtime threads while the test reads from its own, so both methods take
  // the lock.
  std::mutex mu;
  std::vector<std::pair<std::string, rt::Clock::Duration>> events;
  void note(std::string what, rt::Clock::Duration at) {
    std::lock_guard lk(mu);
    events.emplace_back(std::move(what), at);
  }
  // Gives the time of the first entry with that name, or nothing if there is none, so a test can
  // also check that a path never started.
  std::optional<rt::Clock::Duration> at(std::string_view what) {
    std::lock_guard lk(mu);
    for (auto& [w, t] : events)
      if (w == what) return t;
    return std::nullopt;
  }
};

struct ConnectTest : ::testing::Test {
  rt::Runtime runtime{2, "connect-test"};
  rt::ManualClock clock;
  rt::SeededRandom random{7};
  // Read from the clock, so it has to stay declared after it. Journal times count from here.
  rt::Clock::TimePoint start = clock.now();
  Journal journal;

  // The tests compare English texts, such as the one for a computer that isn't on this network.
  void SetUp() override { tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en); }

  ConnectRequest request(bool direct) {
    ConnectRequest r{target(std::nullopt), own_greeting("Test phone", 2), {}, {}, {}};
    // Without this address the direct path has nothing to dial and is never called.
    if (direct) r.known.emplace_back(make_address("192.168.1.9"), 47821);
    return r;
  }

  // A path that notes its start, waits `after` on the clock, then ends.
  DirectDial direct_after(rt::Clock::Duration after, dial::DialFailure f) {
    return [this, after, f](SocketAddr, dial::DialTarget,
                            HandshakePayload) -> rt::Task<dial::DialOutcome> {
      journal.note("direct", clock.now() - start);
      co_await clock.sleep_for(after);
      co_return f;
    };
  }
  // No failure given means success: the relay then returns a link together with the node it used,
  // marked provisional.
  dial::RelayConnect relay_after(rt::Clock::Duration after, std::optional<dial::DialFailure> f) {
    return [this, after, f](dial::DialTarget, HandshakePayload) -> rt::Task<dial::RelayOutcome> {
      journal.note("relay", clock.now() - start);
      co_await clock.sleep_for(after);
      if (f) co_return *f;
      co_return dial::RelayLink{fake_link(), {"wss://guessed/v1/relay", true}};
    };
  }
  // This path returns no outcome. Success is told only through the report callback, so a run that
  // ends without calling it counts as failed.
  P2pDial p2p_after(rt::Clock::Duration after, bool succeed) {
    return [this, after, succeed](dial::DialTarget t, HandshakePayload,
                                  std::optional<rt::WatchReceiver<bool>>,
                                  dial::LinkReadySink report) -> rt::Task<> {
      journal.note("p2p", clock.now() - start);
      co_await clock.sleep_for(after);
      journal.note("p2p end", clock.now() - start);
      if (succeed) report(dial::LinkReady{t.device_id, fake_link(), nullptr, "direct"});
    };
  }

  template <class T>
  rt::JoinHandle<T> spawn(rt::Task<T> t) {
    return rt::spawn(runtime.executor(), std::move(t));
  }
  // Lets every task run until it waits again; the scripted paths always
  // leave someone asleep on the clock while a race is open.
  void settle(const std::function<bool()>& done = [] { return false; }) {
    // First waits up to about 1 s of real time for a sleeper to appear, since a task just spawned
    // may not have reached the clock yet. The done check ends this early when the task is over and
    // nobody will sleep again.
    for (int i = 0; i < 1000 && clock.sleepers() == 0 && !done(); ++i)
      std::this_thread::sleep_for(1ms);
    std::size_t last = clock.sleepers();
    // The number of sleepers has to stay the same for three looks, 1 ms apart. Any change starts
    // the count again, because a task between two sleeps would otherwise be taken for one at rest.
    for (int stable = 0; stable < 3;) {
      std::this_thread::sleep_for(1ms);
      const std::size_t n = clock.sleepers();
      stable = n == last ? stable + 1 : 0;
      last = n;
    }
  }
  // Moves the clock in small steps until the task has ended (or `limit`).
  template <class T>
  T finish(rt::JoinHandle<T>& h, rt::Clock::Duration limit = 60s, rt::Clock::Duration step = 50ms) {
    // Settling before each step lets a path that was just woken start its next sleep at the right
    // time. The delays scripted here are multiples of the 50 ms step, so the noted times come out
    // exact. The default limit allows 1200 steps.
    for (rt::Clock::Duration moved{}; moved < limit; moved += step) {
      settle([&] { return h.is_finished(); });
      if (h.is_finished()) break;
      clock.advance(step);
    }
    // Leaves up to 1 s of real time for a task that needs no more clock. Nothing moves the clock
    // after this, so the join blocks if the task still sleeps on it.
    for (int i = 0; i < 500 && !h.is_finished(); ++i) std::this_thread::sleep_for(2ms);
    return rt::block_on(runtime.executor(), h.join());
  }
};

TEST_F(ConnectTest, NoDirectNoP2pStartsRelayAtOnce) {
  // The arms are direct, relay and p2p, in that order; an empty one means that the path isn't
  // available.
  Paths paths{direct_after(0ms, failure("x")), relay_after(200ms, failure("offline")), {}};
  auto h = spawn(connect_task(request(false), paths, {}, {&clock, &random}));
  auto out = finish(h);
  ASSERT_TRUE(std::holds_alternative<ConnectFailed>(out));
  EXPECT_EQ(journal.at("relay"), 0ms);
  EXPECT_FALSE(journal.at("direct"));  // no candidate to dial
  // Both numbers -1 and a relay configured: the relay's text.
  EXPECT_EQ(std::get<ConnectFailed>(out).text, "offline");
}

TEST_F(ConnectTest, NoCandidateAndNoRelayNamesTheNetwork) {
  Paths paths{direct_after(0ms, failure("x")), {}, {}};
  auto h = spawn(connect_task(request(false), paths, {}, {&clock, &random}));
  auto out = std::get<ConnectFailed>(finish(h));
  EXPECT_EQ(out.text, "Studio isn't on this network");
  // No path gave a code, so the number stays at -1.
  EXPECT_EQ(out.error_number, -1);
}

TEST_F(ConnectTest, DirectCandidatesHoldBackRelayAndP2p) {
  // p2p never finishes in time: the relay waits 300 ms plus at most 1 s.
  Paths paths{direct_after(100ms, failure("refused")), relay_after(100ms, failure("offline")),
              p2p_after(5s, false)};
  auto h = spawn(connect_task(request(true), paths, {}, {&clock, &random}));
  // All three arms asleep on the clock before it moves: one that has not
  // begun yet would see a later start.
  for (int i = 0; i < 5000 && clock.sleepers() < 3; ++i) std::this_thread::sleep_for(1ms);
  auto out = finish(h);
  EXPECT_EQ(journal.at("direct"), 0ms);
  EXPECT_EQ(journal.at("p2p"), 300ms);
  EXPECT_EQ(journal.at("relay"), 1300ms);
  // Both arms failed at 1.4 s, but nothing was said before the p2p outcome.
  ASSERT_TRUE(std::holds_alternative<ConnectFailed>(out));
  // The p2p path starts at 300 ms and runs for 5 s, so the failure can't be told before 5300 ms.
  EXPECT_GE(clock.now() - start, 5300ms);
}

TEST_F(ConnectTest, RelayStartsWhenP2pFailsEarly) {
  Paths paths{direct_after(0ms, failure("refused")), relay_after(0ms, failure("offline")),
              p2p_after(200ms, false)};
  auto h = spawn(connect_task(request(true), paths, {}, {&clock, &random}));
  (void)finish(h);
  EXPECT_EQ(journal.at("p2p end"), 500ms);
  // p2p starts at 300 ms and fails 200 ms later. The relay follows at once, at 500 ms, instead of
  // using up its full wait until 1300 ms.
  EXPECT_EQ(journal.at("relay"), 500ms);
}

TEST_F(ConnectTest, P2pSuccessEndsQuietlyAndReportsItself) {
  std::atomic<int> reported{0};
  Paths paths{direct_after(0ms, failure("refused")), relay_after(0ms, failure("offline")),
              p2p_after(2s, true)};
  auto h = spawn(connect_task(request(true), paths,
                              [&](dial::LinkReady r) {
                                EXPECT_EQ(r.device_id, "DEV1");
                                ++reported;
                              },
                              {&clock, &random}));
  auto out = finish(h);
  // The p2p link arrives at 2300 ms, after both other paths have failed. It has already gone out
  // through the callback, so the task returns Quiet; returning the link as well would deliver it
  // twice.
  EXPECT_TRUE(std::holds_alternative<Quiet>(out));
  EXPECT_EQ(reported, 1);
}

TEST_F(ConnectTest, RelaySuccessLeavesP2pRunning) {
  std::atomic<int> reported{0};
  Paths paths{direct_after(0ms, failure("refused")), relay_after(0ms, std::nullopt),
              p2p_after(3s, true)};
  auto h = spawn(
      connect_task(request(true), paths, [&](dial::LinkReady) { ++reported; }, {&clock, &random}));
  auto out = finish(h);
  ASSERT_TRUE(std::holds_alternative<Linked>(out));
  EXPECT_EQ(std::get<Linked>(out).ready.route, "relay");
  EXPECT_FALSE(std::get<Linked>(out).relay_pick);
  // The node the service named comes with the link.
  ASSERT_TRUE(std::get<Linked>(out).relay);
  EXPECT_EQ(std::get<Linked>(out).relay->relay, "wss://guessed/v1/relay");
  EXPECT_TRUE(std::get<Linked>(out).relay->provisional);
  // The relay links at 1300 ms, while p2p, begun at 300 ms with 3 s to run, isn't due before 3300
  // ms.
  EXPECT_EQ(reported, 0);
  // finish has stopped moving the clock, so the test goes on by hand. 100 steps of 50 ms give 5 s,
  // well over the 2 s or so that p2p still needs.
  for (int i = 0; i < 100 && reported == 0; ++i) {
    settle();
    clock.advance(50ms);
  }
  EXPECT_EQ(reported, 1);  // the upgrade still reported its own link
}

TEST_F(ConnectTest, FailureChoiceTable) {
  // The global qualifier is needed: the new variable already hides the function of the same name
  // inside its own initializer.
  const dial::DialTarget target = ::target(std::nullopt);
  const dial::ServiceError wrong{403, "access_code_wrong", "The access code is wrong here"};
  const dial::ServiceError other{500, "internal", "boom"};
  struct Case {
    std::optional<dial::DialFailure> direct, relay;
    bool relay_configured;
    std::string text, code;
    std::int64_t number;
  };
  // A relay code beats a direct one, as 3 over 2, and any code beats none. With no code on either
  // side the relay's text is used if a relay is configured, otherwise the direct one. A service
  // error for a wrong access code brings its own text and code, while the internal one leaves the
  // relay's plain text and an empty code.
  const std::vector<Case> cases{
      {failure("d", 2), failure("r", 3), true, "r", "", 3},
      {failure("d", 2), failure("r"), true, "d", "", 2},
      {failure("d"), failure("r"), true, "r", "", -1},
      {failure("d"), failure("r"), false, "d", "", -1},
      {failure("d"), failure("denied", std::nullopt, wrong), true, "The access code is wrong here",
       "access_code_wrong", -1},
      {failure("d"), failure("other", std::nullopt, other), true, "other", "", -1},
  };
  for (const auto& c : cases) {
    auto f = connect_failure(target, c.direct, c.relay, c.relay_configured);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.service_code, c.code);
    EXPECT_EQ(f.error_number, c.number);
    EXPECT_EQ(f.device_id, "DEV1");
  }
  // The direct path's code 8 beats the relay's missing one, and its error carries the peer's
  // protocol number, 5, into the result.
  auto newer =
      connect_failure(target, dial::DialFailure{HandshakeError(OtherProtocol{5}), 8u, std::nullopt},
                      failure("r"), true);
  EXPECT_TRUE(newer.version_mismatch);
  EXPECT_EQ(newer.peer_protocol, 5u);
  EXPECT_EQ(newer.text, version_mismatch_text(true, "Studio"));
}

// Loopback, private IPv4 ranges and IPv6 link-local count as lan; the remaining addresses give
// direct.
TEST_F(ConnectTest, RouteWords) {
  for (auto [ip, word] :
       std::vector<std::pair<const char*, const char*>>{{"127.0.0.1", "lan"},
                                                        {"192.168.3.4", "lan"},
                                                        {"10.1.2.3", "lan"},
                                                        {"fe80::1", "lan"},
                                                        {"8.8.8.8", "direct"},
                                                        {"2001:db8::1", "direct"}})
    EXPECT_EQ(direct_route(make_address(ip)), word) << ip;
}

TEST_F(ConnectTest, RelayPickRetriesFiveTimesAtMost) {
  std::atomic<int> asked{0};
  RelayPickAsk ask = [&](std::string) -> rt::Task<tamba::core::server::ServerResult<
                                          std::optional<tamba::core::service_records::RelayPick>>> {
    ++asked;
    co_return tamba::core::server::ServerError::text("down");
  };
  // Never reached in this test: each ask fails, so there is no node to dial.
  RelayVia via = [](tamba::core::service_records::RelayPick, dial::DialTarget,
                    HandshakePayload) -> rt::Task<dial::RelayOutcome> {
    co_return failure("never");
  };
  RelayPickRequest req{request(false).target, own_greeting("p", 2), 9, 0, ""};
  // The task doesn't loop by itself. After a failed ask it waits, then returns a due message with
  // the next attempt number, and its caller has to start it again. This loop plays the caller:
  // attempts 0 to 4 ask for another round, attempt 5 ends quietly.
  for (std::uint32_t attempt = 0; attempt < 6; ++attempt) {
    req.attempt = attempt;
    auto t0 = clock.now();
    auto h = spawn(relay_pick_task(req, ask, via, clock));
    // The pause is at least 60 s, so the limit is raised to 120 s and the step to 1 s to keep the
    // number of settles low.
    auto out = finish(h, 120s, 1s);
    if (attempt < 5) {
      ASSERT_TRUE(std::holds_alternative<RelayPickDue>(out)) << attempt;
      auto due = std::get<RelayPickDue>(out);
      EXPECT_EQ(due.attempt, attempt + 1);
      // The generation goes through unchanged, so the receiver can match the message to the link
      // it was meant for.
      EXPECT_EQ(due.generation, 9u);
      EXPECT_GE(clock.now() - t0, 60s);
    } else {
      EXPECT_TRUE(std::holds_alternative<Quiet>(out));  // the sixth failure ends it
    }
  }
  EXPECT_EQ(asked, 6);
}

TEST_F(ConnectTest, RelayPickOutcomes) {
  auto answer = [](std::optional<tamba::core::service_records::RelayPick> p) -> RelayPickAsk {
    return [p](std::string) -> rt::Task<tamba::core::server::ServerResult<
                                std::optional<tamba::core::service_records::RelayPick>>> {
      co_return p;
    };
  };
  std::atomic<int> dialled{0};
  RelayVia via = [&](tamba::core::service_records::RelayPick pick, dial::DialTarget,
                     HandshakePayload) -> rt::Task<dial::RelayOutcome> {
    ++dialled;
    co_return dial::RelayLink{fake_link(), {pick.relay, false}};
  };
  // The last field is the node in use now, against which the answers below are compared.
  RelayPickRequest req{request(false).target, own_greeting("p", 2), 1, 0, "wss://a/v1/relay"};
  auto none = spawn(relay_pick_task(req, answer(std::nullopt), via, clock));
  EXPECT_TRUE(std::holds_alternative<Quiet>(finish(none)));
  auto same = spawn(relay_pick_task(
      req, answer(tamba::core::service_records::RelayPick{"wss://a/v1/relay"}), via, clock));
  EXPECT_TRUE(std::holds_alternative<Quiet>(finish(same)));
  // Neither an empty answer nor the node already in use leads to a dial.
  EXPECT_EQ(dialled, 0);
  auto other = spawn(relay_pick_task(
      req, answer(tamba::core::service_records::RelayPick{"wss://b/v1/relay"}), via, clock));
  auto out = finish(other);
  ASSERT_TRUE(std::holds_alternative<Linked>(out));
  // Marks the link as the result of a pick; a relay link from the race itself has this flag off.
  EXPECT_TRUE(std::get<Linked>(out).relay_pick);
  EXPECT_EQ(std::get<Linked>(out).ready.route, "relay");
  ASSERT_TRUE(std::get<Linked>(out).relay);
  EXPECT_EQ(std::get<Linked>(out).relay->relay, "wss://b/v1/relay");
}

TEST_F(ConnectTest, RelayPickTimerFiresAfter15s) {
  auto h = spawn(relay_pick_timer("DEV1", 4, clock));
  auto due = finish(h);
  // An exact match works because 15 s is 300 whole steps and finish stops stepping once the task
  // has ended.
  EXPECT_EQ(clock.now() - start, 15s);
  EXPECT_EQ(due.attempt, 0u);
  EXPECT_EQ(due.generation, 4u);
}

TEST_F(ConnectTest, RouteWatchReportsEveryChange) {
  rt::WatchSender<std::vector<p2p::PathInfo>> tx({});
  std::mutex mu;
  std::vector<std::string> seen;
  auto h = spawn(route_watch_task(tx.subscribe(), "DEV1", 3, [&](RouteChanged c) {
    std::lock_guard lk(mu);
    seen.push_back(c.route);
    EXPECT_EQ(c.generation, 3u);
    return true;
  }));
  // The callback runs on a runtime thread, so the size is read under the lock, which is let go
  // before each sleep to let the callback in. After about 1 s it gives up without failing; the
  // size check at the end does that.
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (seen.size() >= n) return;
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  // An empty list sent over an empty one is still reported, with the route word that belongs to no
  // paths.
  tx.send({});
  wait_for(1);
  // The task is subscribed to the old sender, which this assignment destroys. Without it the watch
  // would have no end and finish would block in its join.
  tx = rt::WatchSender<std::vector<p2p::PathInfo>>({});  // the source ends
  finish(h);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], tamba::core::p2p::p2p_route_kind({}));
}

// Real direct links to stand-in computers over loopback.
struct ConnectLive : ::testing::Test {
  rt::Runtime runtime{2, "connect-live"};
  void SetUp() override { tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en); }
};

TEST_F(ConnectLive, DirectLinkIsLanAndWrongKeysAreRefused) {
  tamba::testing::StandInComputer computer({"--result", "1"});
  tamba::testing::StandInComputer stranger({"--result", "1"});
  ConnectRequest r{target(computer.key()), own_greeting("Test phone", 2), {}, {}, {}};
  // The first address answers with other keys; the second is the computer.
  const auto s = stranger.addr(), c = computer.addr();
  // The stranger comes first, so the test passes only if its refusal doesn't end the whole
  // connect.
  r.known = {{s.ip, s.port}, {c.ip, c.port}};
  Paths paths{direct_path(rt::system_clock()), {}, {}};
  auto out = rt::block_on(runtime.executor(), connect_task(r, paths, {}));
  ASSERT_TRUE(std::holds_alternative<Linked>(out));
  EXPECT_EQ(std::get<Linked>(out).ready.route, "lan");
  // Both addresses are on loopback and would give the same route word; the peer's key shows which
  // computer was linked.
  EXPECT_EQ(std::get<Linked>(out).ready.link.peer.ed25519, *computer.key().ed25519);

  // Only the stranger: the key check fails the connect.
  r.known = {{s.ip, s.port}};
  auto bad = rt::block_on(runtime.executor(), connect_task(r, paths, {}));
  EXPECT_TRUE(std::holds_alternative<ConnectFailed>(bad));
}

TEST_F(ConnectLive, DirectRetryInLocalOnlyModeSkipsOtherAddresses) {
  tamba::testing::StandInComputer computer({"--result", "1"});
  ConnectRequest r{target(computer.key()), own_greeting("Test phone", 2), {}, {}, {}};
  const auto c = computer.addr();
  std::vector<std::string> dialled;
  std::mutex mu;
  // Notes the address before the real dial, so an address that was tried and failed would be
  // listed too.
  auto direct = [&](SocketAddr a, dial::DialTarget t, HandshakePayload g) {
    {
      std::lock_guard lk(mu);
      dialled.push_back(a.to_string());
    }
    return dial::client_dial_addr(a, std::move(t), std::move(g));
  };
  // The first address lies outside the local ranges and stands ahead of the computer, so it would
  // be dialled if the mode didn't leave it out.
  r.known = {{make_address("203.0.113.5"), 47821}, {c.ip, c.port}};
  auto out = rt::block_on(runtime.executor(), direct_retry_task(r, direct, true));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ready.route, "lan");
  // One entry proves that the other address was skipped before any dial, not tried and given up.
  EXPECT_EQ(dialled, std::vector<std::string>{c.to_string()});
}

}  // namespace
