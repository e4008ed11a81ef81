// The wrappers that turn task outcomes into the actor's messages.
#include <gtest/gtest.h>

#include "tamba-core/engine/client/tasks.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;

// Fills the client ports with their task wrappers, starts a link check timer on a manual clock and
// reads the message it puts into an unbounded channel. A second timer, never allowed to fire
// before the check, shows that a pending wait doesn't keep that channel open. The last test turns
// a connect job into a request and compares the fields.
TEST(TaskPorts, LinkCheckTimerReportsAfter15SecondsHoldingTheActorWeakly) {
  rt::Runtime runtime(1, "tasks-test");
  rt::ManualClock clock;
  ClientPorts ports;
  task_ports_fill(
      ports,
      TaskEnv{runtime.executor(), &clock, &rt::system_random(), crypto::identity_generate(), {}});
  auto [tx, rx] = rt::unbounded_channel<ClientMsg>();
  ports.link_check_timer("DEV", 4, tx);
  while (clock.sleepers() == 0) std::this_thread::yield();
  // The timer has to be asleep before the clock moves, or its 15 s would count from a later start.
  clock.advance(14s);
  EXPECT_FALSE(rx.try_recv());
  clock.advance(1s);
  auto m = rt::block_on(runtime.executor(), rx.recv());
  ASSERT_TRUE(m);
  auto* due = std::get_if<msg::LinkCheckDue>(&*m);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->device_id, "DEV");
  EXPECT_EQ(due->epoch, 4u);

  // A waiting timer holds the actor only weakly: once its last sender is
  // gone the channel closes at once.
  ports.link_check_timer("DEV", 5, tx);
  while (clock.sleepers() == 0) std::this_thread::yield();
  tx = {};
  // The clock hasn't moved since epoch 5 began, so an empty result means closed, not late.
  EXPECT_FALSE(rt::block_on(runtime.executor(), rx.recv()));
  clock.advance(15s);
  // Lets the woken timer leave the clock, which is destroyed before the runtime.
  for (int i = 0; i < 1000 && clock.sleepers() != 0; ++i) std::this_thread::sleep_for(1ms);
}

TEST(TaskPorts, ConnectRequestPinsTheStoredKeys) {
  const auto computer = crypto::identity_generate();
  ConnectJob job;
  job.device_id = "DEV";
  job.name = "desk";
  job.keys = crypto::identity_public_keys(computer);
  job.candidates = {"10.0.0.2:47821"};
  job.own_name = "phone";
  auto req = connect_request(job, crypto::identity_generate());
  ASSERT_TRUE(req.target.computer.has_value());
  EXPECT_EQ(req.target.computer->x25519, job.keys.x25519);
  EXPECT_EQ(req.target.computer->ed25519, std::optional<crypto::PublicKey>(job.keys.ed25519));
  EXPECT_EQ(req.manual, job.candidates);
  EXPECT_EQ(req.greeting.device_name, "phone");
}

}  // namespace
}  // namespace tamba::core::client
