// Links through the engine under the manual clock: a call held over a cut
// link against the stand-in computer, and the relay pick against the
// stand-in rendezvous service.
#include <gtest/gtest.h>

#include "client/linked.hpp"
#include "client/running.hpp"
#include "support/log_capture.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using test::device_id_of;
using test::Linked;

// Moves the manual clock on in steps, with a short real wait after each so
// that what the step woke has run.
void run_clock(rt::ManualClock& clock, rt::Clock::Duration d, rt::Clock::Duration step = 1s) {
  for (auto left = d; left > 0s; left -= step) {
    clock.advance(std::min(step, left));
    std::this_thread::sleep_for(20ms);
  }
}

// Moves the clock on a tick at a time until `done` holds for the events
// seen so far; false after `limit` of the clock's time.
template <class F>
bool tick_until(rt::ManualClock& clock, Linked& client, std::vector<ClientEvent>& seen, F done,
                rt::Clock::Duration limit) {
  for (auto left = limit; !done(seen); left -= kTick) {
    if (left <= 0s) return false;
    clock.advance(kTick);
    rt::block_on(client.runtime.executor(),
                 [](rt::Receiver<ClientEvent>* rx, std::vector<ClientEvent>* seen) -> rt::Task<> {
                   for (;;) {
                     auto e = co_await rt::timeout(30ms, rx->recv());
                     if (!e.ok() || !e.value()) co_return;
                     seen->push_back(std::move(*e.value()));
                   }
                 }(&client.events, &seen));
  }
  return true;
}

// The computer's statuses in the Peers events seen, each change once.
std::vector<int> statuses(const std::vector<ClientEvent>& seen, const std::string& id) {
  std::vector<int> out;
  for (const auto& e : seen)
    if (const auto* p = std::get_if<event::Peers>(&e))
      for (const auto& s : p->peers)
        if (s.device_id == id && (out.empty() || out.back() != s.status)) out.push_back(s.status);
  return out;
}

template <class Rx>
auto within(Linked& client, Rx& rx, std::chrono::milliseconds limit) {
  auto got = rt::block_on(client.runtime.executor(), rt::timeout(limit, rx.recv()));
  return got.ok() ? std::move(got.value()) : std::nullopt;
}

// A call on a link the computer cut waits for the next link's Resume: it is
// asked again and answered there, and without a next link it fails once
// 20 s have passed since the drop.
TEST(EngineGrace, ACallOfACutLinkWaitsTwentySecondsForTheNextResume) {
  for (const bool computer_stays : {true, false}) {
    SCOPED_TRACE(computer_stays);
    rt::ManualClock clock;
    std::optional<tamba::testing::StandInComputer> computer;
    computer.emplace(std::vector<std::string>{"--link", "--result", "1", "--features",
                                              "token_usage", "--cut-on-call", "agent.usage"});
    const std::string id = device_id_of(computer->key());
    Linked client;
    client.configure = [&](ClientConfig& cfg) { cfg.clock = &clock; };
    client.start(*computer, "desk");

    auto [tx, rx] = rt::oneshot<calls::RemoteReplyResult>();
    proto::v1::Call k;
    k.service = "agent.usage";
    client.handle->send(msg::RemoteCall{{id, std::move(k), "token_usage", std::move(tx)}});
    ASSERT_NE(computer->until("CUTCALL"), "");
    if (!computer_stays) computer.reset();  // nobody answers the next dials
    // The next attempt is due on the clock: connecting again after being
    // online shows the drop was taken.
    std::vector<ClientEvent> seen;
    ASSERT_TRUE(tick_until(
        clock, client, seen,
        [&](const auto& s) {
          const auto st = statuses(s, id);
          const auto online = std::find(st.begin(), st.end(), 2);
          return std::find(online, st.end(), 1) != st.end();
        },
        5s))
        << ::testing::PrintToString(statuses(seen, id));
    if (computer_stays) {
      auto answered = within(client, rx, 10s);
      ASSERT_TRUE(answered);
      EXPECT_TRUE(answered->ok()) << answered->error().message;
      continue;
    }
    run_clock(clock, calls::kRemoteGrace - 2s);
    EXPECT_FALSE(rx.ready());
    run_clock(clock, 2s);
    auto failed = within(client, rx, 5s);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error().code, "disconnected");
  }
}

bool logged(std::string_view text) { return !tamba::testing::LogCapture::find(text).empty(); }

// 15 s after a relay link came up on a node the service only guessed, the
// service is asked for the relay that suits both; another one is dialled
// through the relay dial, under its 25 s limit and with its failure text,
// and asked again 60 s after a failure. A node the service did not call a
// guess is kept without asking.
TEST(EngineRelayPick, AnotherRelayIsDialledThroughTheRelayDial) {
  ASSERT_TRUE(tamba::testing::LogCapture::start());
  i18n::i18n_set_lang(i18n::Lang::en);
  struct Case {
    const char* name;
    bool guessed;        // the rendezvous calls its relay provisional
    bool same;           // the service picks the link's own relay
    bool connect_hangs;  // the rendezvous for the picked relay never comes
  } cases[] = {{"settled", false, false, false},
               {"same", true, true, false},
               {"other", true, false, false},
               {"hangs", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    server::testing::Service service;
    tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk"});
    const store::PeerRow row = test::computer_row(computer, "desk");
    const std::string own = "wss" + service.base().substr(5) + "/v1/relay";
    const std::string picked = c.same ? own : "wss://picked.example/v1/relay";
    service.config({{"computers", boost::json::object{{row.device_id, computer.addr().port}}},
                    {"pick_relay", picked},
                    {"relay_provisional", c.guessed}});
    test::Running client(service, {row}, std::nullopt, &clock);
    // Timers that the links started end before the clock goes, or their
    // tasks would outlive it.
    auto links_timers_end = [&] {
      std::this_thread::sleep_for(300ms);
      run_clock(clock, connect::kRelayPickDelay + 1s);
    };
    client.handle->send(msg::WatchSessions{1});
    ASSERT_TRUE(
        test::greet(service, client, boost::json::array{boost::json::value(row.device_id)}));
    ASSERT_TRUE(client.peer_where(
        [&](const PeerStatus& p) { return p.device_id == row.device_id && p.status == 2; }));
    ASSERT_EQ(test::wait_for(service, "POST /v1/connect", 1).size(), 1u);
    if (c.connect_hangs)
      service.script({{"method", "POST"}, {"path", "/v1/connect"}, {"delay", 3}});

    run_clock(clock, 14s);
    EXPECT_TRUE(test::wait_for(service, "POST /v1/relays/pick", 1, 200ms).empty());
    run_clock(clock, 1s);
    if (!c.guessed) {
      run_clock(clock, 5s);
      EXPECT_TRUE(test::wait_for(service, "POST /v1/relays/pick", 1, 300ms).empty());
      continue;
    }
    const auto asked = test::wait_for(service, "POST /v1/relays/pick", 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].at("peer_id").as_string(), row.device_id);
    if (c.same) {
      for (int i = 0; i < 100 && !logged("the guessed node is the one for both"); ++i)
        std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(logged("relay: the guessed node is the one for both"));
      run_clock(clock, 61s);
      EXPECT_EQ(test::wait_for(service, "POST /v1/connect", 2, 200ms).size(), 1u);
      links_timers_end();
      continue;
    }
    const auto dialled = test::wait_for(service, "POST /v1/connect", 2);
    ASSERT_EQ(dialled.size(), 2u);
    EXPECT_EQ(dialled[1].at("relay").as_string(), picked);
    if (!c.connect_hangs) {
      // The picked link replaces the first, which is closed.
      ASSERT_NE(computer.until("PEER"), "");
      ASSERT_NE(computer.until("PEER"), "");
      EXPECT_NE(computer.until("CLOSED"), "");
      links_timers_end();
      continue;
    }
    run_clock(clock, 24s);
    EXPECT_FALSE(logged("via relay timed out"));
    run_clock(clock, 1s);
    for (int i = 0; i < 100 && !logged("via relay timed out"); ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logged("relay: Connecting to desk via relay timed out"));
    run_clock(clock, 60s);
    EXPECT_EQ(test::wait_for(service, "POST /v1/relays/pick", 2).size(), 2u);
    // The second pick's relay answers: its link comes up.
    ASSERT_NE(computer.until("PEER"), "");
    ASSERT_NE(computer.until("PEER"), "");
    links_timers_end();
  }
}

}  // namespace
}  // namespace tamba::core::client
