// The LAN sweep schedule: the owner by itself, and the engine keeping to
// it under the manual clock.
#include <gtest/gtest.h>

#include "client/fixture.hpp"
#include "tamba-core/engine/client/sweep_schedule.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;

TEST(SweepSchedule, WaitsLongerForEachResultThatFoundNothingNew) {
  rt::ManualClock clock;
  SweepSchedule s(clock.now());
  ASSERT_TRUE(s.due(clock.now()));
  s.started();
  EXPECT_FALSE(s.due(clock.now()));  // one at a time
  struct Step {
    std::vector<std::string> answered;
    bool changed;
    std::chrono::seconds next;
  };
  const Step steps[] = {
      {{"10.0.0.2:47821"}, true, 15s},   {{"10.0.0.2:47821"}, false, 30s},
      {{"10.0.0.2:47821"}, false, 60s},  {{"10.0.0.2:47821"}, false, 120s},
      {{"10.0.0.2:47821"}, false, 300s}, {{}, false, 300s},  // nothing new in nothing
      {{"10.0.0.3:47821"}, true, 15s},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.next.count());
    EXPECT_EQ(s.done(clock.now(), step.answered), step.changed);
    EXPECT_EQ(s.next() - clock.now(), step.next);
    clock.advance(step.next);
    EXPECT_TRUE(s.due(clock.now()));
    s.started();
  }
}

TEST(SweepSchedule, SoonIsWithinThreeSecondsAndResetForgetsTheResults) {
  rt::ManualClock clock;
  SweepSchedule s(clock.now());
  s.started();
  (void)s.done(clock.now(), {"10.0.0.2:47821"});
  (void)s.done(clock.now(), {"10.0.0.2:47821"});
  s.soon(clock.now(), false);
  EXPECT_EQ(s.next() - clock.now(), 3s);
  EXPECT_EQ(s.unchanged(), 1u);
  s.soon(clock.now() + 1s, true);  // an earlier time stays
  EXPECT_EQ(s.next() - clock.now(), 3s);
  EXPECT_EQ(s.unchanged(), 0u);
  EXPECT_TRUE(s.last().empty());
  s.no_targets(clock.now());
  EXPECT_EQ(s.next() - clock.now(), 5s);
  s.no_interface(clock.now());
  EXPECT_EQ(s.next() - clock.now(), 10s);
}

class Sweeps : public test::ActorTest {
 protected:
  void configure(ClientConfig& cfg) override {
    cfg.network_class = 2;
    cfg.ports.lan_usable = [this] { return usable_; };
    cfg.ports.lan_sweep = [this](ActorSender) { ++sweeps_; };
  }
  // Ticks until `d` has passed; the sweeps started on the way.
  int run_for(rt::Clock::Duration d) {
    const int before = sweeps_;
    for (auto left = d; left > 0s; left -= kTick) tick();
    return sweeps_ - before;
  }
  bool usable_ = true;
  int sweeps_ = 0;
};

TEST_F(Sweeps, TheEngineKeepsTheScheduleUnderTheManualClock) {
  const auto id = pair_computer("desk", 1, "");
  make();
  // Nothing in use: no targets, looked at again every 5 s.
  EXPECT_EQ(run_for(12s), 0);
  want(id);
  EXPECT_EQ(run_for(5s), 1);
  // Three unchanged results in a row push the next sweep to 120 s.
  const std::chrono::seconds waits[] = {15s, 30s, 60s, 120s};
  for (auto w : waits) {
    handle(msg::LanSweepDone{{"10.0.0.2:47821"}});
    EXPECT_EQ(run_for(w - 1s), 0) << w.count();
    EXPECT_EQ(run_for(1s), 1) << w.count();
  }
  // A network change brings it back within 3 s.
  handle(msg::LanSweepDone{{"10.0.0.2:47821"}});
  handle(msg::NetworkChanged{});
  EXPECT_EQ(run_for(3s), 1);
  // Without a usable interface it waits 10 s between looks.
  usable_ = false;
  handle(msg::LanSweepDone{{}});
  EXPECT_EQ(run_for(60s), 0);
}

}  // namespace
}  // namespace tamba::core::client
