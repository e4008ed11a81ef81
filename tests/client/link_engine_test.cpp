// Links through the engine under the manual clock: a call held over a cut
// link against the stand-in computer, and the relay pick against the
// stand-in rendezvous service.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "client/linked.hpp"
#include "client/running.hpp"
#include "tamba-core/log/log.hpp"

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

    auto [tx, rx] = rt::oneshot<RemoteReplyResult>();
    Call k;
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
    run_clock(clock, kRemoteGrace - 2s);
    EXPECT_FALSE(rx.ready());
    run_clock(clock, 2s);
    auto failed = within(client, rx, 5s);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error().code, "disconnected");
  }
}

}  // namespace
}  // namespace tamba::core::client
