// Remote calls, feature lists, project operations and forwards through the
// engine, against the stand-in computer on loopback.
#include <gtest/gtest.h>

#include <mutex>

#include "client/linked.hpp"
#include "support/log_capture.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using test::device_id_of;
using test::Linked;

calls::RemoteReplyResult call(Linked& client, const std::string& id, std::string service,
                              std::string feature) {
  auto [tx, rx] = rt::oneshot<calls::RemoteReplyResult>();
  proto::v1::Call k;
  k.service = std::move(service);
  client.handle->send(msg::RemoteCall{{id, std::move(k), std::move(feature), std::move(tx)}});
  auto got = rt::block_on(client.runtime.executor(), rt::timeout(10s, rx.recv()));
  if (!got.ok() || !got.value()) return calls::RemoteError{"(none)", "no answer"};
  return std::move(*got.value());
}

calls::RemoteFeaturesResult features_of(Linked& client, const std::string& id) {
  auto [tx, rx] = rt::oneshot<calls::RemoteFeaturesResult>();
  client.handle->send(msg::RemoteFeatures{{id, std::move(tx)}});
  auto got = rt::block_on(client.runtime.executor(), rt::timeout(10s, rx.recv()));
  if (!got.ok() || !got.value()) return calls::RemoteError{"(none)", "no answer"};
  return std::move(*got.value());
}

calls::RemoteStreamResult open_stream(Linked& client, const std::string& id, std::string service) {
  auto [tx, rx] = rt::oneshot<calls::RemoteStreamResult>();
  Open o;
  o.service = std::move(service);
  client.handle->send(msg::RemoteStreamOpen{{id, std::move(o), "files", std::move(tx)}});
  auto got = rt::block_on(client.runtime.executor(), rt::timeout(10s, rx.recv()));
  if (!got.ok() || !got.value()) return calls::RemoteError{"(none)", "no answer"};
  return std::move(*got.value());
}

// A feature the computer lacks or switched off is refused at once and
// nothing reaches it: the computer's first call is the allowed one.
struct Refusal {
  std::string features;
  std::string service, feature;
  calls::RemoteError error;
};

class FeatureRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(FeatureRefused, BeforeAnythingIsSent) {
  const auto& p = GetParam();
  tamba::testing::StandInComputer computer(
      {"--link", "--result", "1", "--features", p.features + ",token_usage"});
  Linked client;
  const auto id = client.start(computer, "desk");
  ASSERT_TRUE(features_of(client, id).ok());  // linked
  auto refused = call(client, id, p.service, p.feature);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), p.error);
  ASSERT_TRUE(call(client, id, "agent.usage", "token_usage").ok());
  auto first = computer.until("CALL", nullptr, 5s);
  EXPECT_NE(first.find("service=agent.usage"), std::string::npos) << first;
}

INSTANTIATE_TEST_SUITE_P(
    RemoteEngine, FeatureRefused,
    ::testing::Values(Refusal{"files",
                              "git.status",
                              "git",
                              {"unsupported",
                               "The computer's Ovrel is too old for this. Update it first."}},
                      Refusal{"files_off",
                              "git.status",
                              "git",
                              {"not_allowed",
                               "\u201cAllow other devices to view files\u201d is off on this "
                               "computer"}},
                      Refusal{"tunnel_off",
                              "tcp.ports",
                              "tunnel",
                              {"not_allowed",
                               "\u201cAllow other devices to open web services\u201d is off on "
                               "this computer"}}),
    [](const auto& info) { return info.param.features; });

TEST(RemoteEngine, FeaturesTheComputerSendsAreKeptShownAndChecked) {
  ASSERT_TRUE(tamba::testing::LogCapture::start());
  tamba::testing::StandInComputer computer(
      {"--link", "--result", "1", "--features", "files", "--features-later", "files,git"});
  Linked client;
  const auto id = client.start(computer, "desk");
  ASSERT_TRUE(features_of(client, id).ok());
  const std::vector<std::string> later{"files", "git"};
  auto shown = client.first<event::Peers>([&](const event::Peers& p) -> std::optional<bool> {
    for (auto& s : p.peers)
      if (s.device_id == id && s.features == later) return true;
    return std::nullopt;
  });
  ASSERT_TRUE(shown.has_value()) << "the peer list was not published again";
  auto features = features_of(client, id);
  ASSERT_TRUE(features.ok());
  EXPECT_EQ(features.value(), later);
  // The feature check takes the new list.
  auto status = call(client, id, "git.status", "git");
  ASSERT_TRUE(status.ok()) << status.error().code;
  EXPECT_FALSE(computer.until("CALL service=git.status", nullptr, 5s).empty());
  EXPECT_EQ(tamba::testing::LogCapture::count({"the computer's features changed", id, "files,git"}),
            1u)
      << "logged once, for the list that changed";
}

TEST(RemoteEngine, FeaturesOfAnUnknownComputerAreNotPaired) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1"});
  Linked client;
  client.start(computer, "desk");
  auto got = features_of(client, "NOSUCHCOMPUTER00");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), calls::remote_err_not_paired());
}

// Requests waiting for a link that could not be made get the attempt's
// code and text.
struct Attempt {
  std::string result;
  calls::RemoteError error;
};

class AttemptFailed : public ::testing::TestWithParam<Attempt> {};

TEST_P(AttemptFailed, AnswersTheQueueWithItsCode) {
  tamba::testing::StandInComputer computer(
      {"--link", "--name", "desk", "--result", GetParam().result});
  Linked client;
  const auto id = client.start(computer, "desk");
  auto [ctx, crx] = rt::oneshot<calls::RemoteReplyResult>();
  proto::v1::Call k;
  k.service = "fs.list";
  client.handle->send(msg::RemoteCall{{id, k, "files", std::move(ctx)}});
  auto features = features_of(client, id);
  ASSERT_FALSE(features.ok());
  EXPECT_EQ(features.error(), GetParam().error);
  auto called = rt::block_on(client.runtime.executor(), rt::timeout(5s, crx.recv()));
  ASSERT_TRUE(called.ok() && called.value() && !called.value()->ok());
  EXPECT_EQ(called.value()->error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(RemoteEngine, AttemptFailed,
                         ::testing::Values(Attempt{"3", {"paused", "desk paused remote access"}},
                                           Attempt{"2",
                                                   {"not_paired", "desk unpaired this device"}}),
                         [](const auto& info) { return info.param.error.code; });

Envelope project_add(std::string name) {
  Envelope env;
  auto& add = env.body.set_project_add({});
  add.name = name;
  add.path = "/work/" + name;
  return env;
}

Envelope project_rename(std::string id, std::string name) {
  Envelope env;
  auto& u = env.body.set_project_update({});
  u.project_id = std::move(id);
  u.name = std::move(name);
  u.set_name = true;
  return env;
}

std::optional<event::ProjectResult> project_result(Linked& client) {
  return client.first<event::ProjectResult>(
      [](const event::ProjectResult& r) -> std::optional<event::ProjectResult> { return r; });
}

// Results answer the oldest operation; one that nothing waits for is
// dropped.
TEST(RemoteEngine, ProjectResultsAnswerTheOldestOperation) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--projects", "answer",
                                            "--stray-project-result", "--features-later", "files"});
  Linked client;
  const auto id = client.start(computer, "desk");
  ASSERT_TRUE(features_of(client, id).ok());
  // The stray result comes before the feature list: once the list shows,
  // the stray has been met with nothing pending.
  auto shown = client.first<event::Peers>([&](const event::Peers& p) -> std::optional<bool> {
    for (auto& s : p.peers)
      if (s.device_id == id && s.features == std::vector<std::string>{"files"}) return true;
    return std::nullopt;
  });
  ASSERT_TRUE(shown.has_value());
  client.handle->send(msg::ProjectOp{id, project_add("alpha"), 11});
  client.handle->send(msg::ProjectOp{id, project_rename("p-alpha", "beta"), 12});
  auto first = project_result(client);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_id, 11u);
  EXPECT_EQ(first->device_id, id);
  EXPECT_TRUE(first->code.empty());
  ASSERT_TRUE(first->project.has_value());
  EXPECT_EQ(first->project->name, "alpha");
  EXPECT_EQ(first->project->path, "/work/alpha");
  EXPECT_EQ(first->project->device_id, id);
  auto second = project_result(client);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->request_id, 12u);
  ASSERT_TRUE(second->project.has_value());
  EXPECT_EQ(second->project->name, "beta");
}

TEST(RemoteEngine, ProjectRefusalsCarryTheComputersError) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--projects", "refuse"});
  Linked client;
  const auto id = client.start(computer, "desk");
  ASSERT_TRUE(features_of(client, id).ok());
  client.handle->send(msg::ProjectOp{id, project_add("alpha"), 5});
  auto got = project_result(client);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->request_id, 5u);
  EXPECT_EQ(got->code, "exists");
  EXPECT_EQ(got->error, "that folder is a project already");
}

TEST(RemoteEngine, ProjectChangesCutOffByADroppedLinkAreAnswered) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--projects", "cut"});
  Linked client;
  const auto id = client.start(computer, "desk");
  ASSERT_TRUE(features_of(client, id).ok());
  client.handle->send(msg::ProjectOp{id, project_add("alpha"), 21});
  ASSERT_FALSE(computer.until("PROJECTOP kind=add name=alpha", nullptr, 5s).empty());
  auto got = project_result(client);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->request_id, 21u);
  EXPECT_EQ(got->code, "disconnected");
  EXPECT_EQ(got->error, "The connection dropped; the change may not have been made");
  EXPECT_FALSE(got->project.has_value());
}

// The forward table as the bridge sees it: every list it publishes.
struct Published {
  std::mutex mu;
  std::vector<std::vector<forward::ForwardInfo>> lists;
  std::size_t count() {
    std::lock_guard lk(mu);
    return lists.size();
  }
};

TEST(RemoteEngine, UnpairStopsTheForwardsFirstAndASecondStreamSeesThemAgain) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1"});
  auto published = std::make_shared<Published>();
  auto table =
      std::make_shared<forward::ForwardTable>([published](std::vector<forward::ForwardInfo> l) {
        std::lock_guard lk(published->mu);
        published->lists.push_back(std::move(l));
      });
  Linked client;
  client.configure = [table](ClientConfig& cfg) { cfg.forwards = table; };
  const auto id = client.start(computer, "desk");
  ASSERT_EQ(client.handle->forwards(), table);
  const auto fid =
      table->insert(id, 8080, 48080, "k", std::make_shared<std::atomic<std::uint32_t>>(0));
  auto listening = std::make_shared<std::atomic<bool>>(true);
  struct Clear {
    explicit Clear(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    Clear(Clear&& o) noexcept : flag(std::move(o.flag)) {}
    std::shared_ptr<std::atomic<bool>> flag;
    ~Clear() {
      if (flag) *flag = false;
    }
  };
  table->attach_task(fid, rt::spawn(client.runtime.executor(), [](Clear c) -> rt::Task<> {
                       co_await rt::system_clock().sleep_for(1h);
                       (void)c;
                     }(Clear{listening})));
  ASSERT_TRUE(features_of(client, id).ok());

  // A second event stream: the list is published again as it stands.
  const std::size_t before = published->count();
  client.handle->resend_state();
  for (int i = 0; i < 500 && published->count() == before; ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lk(published->mu);
    ASSERT_GT(published->lists.size(), before);
    ASSERT_EQ(published->lists.back().size(), 1u);
    EXPECT_EQ(published->lists.back()[0].remote_port, 8080);
  }

  client.handle->unpair(id);
  // Gone, listener aborted and told, as the unpair call returns.
  EXPECT_TRUE(table->snapshot().empty());
  {
    std::lock_guard lk(published->mu);
    EXPECT_TRUE(published->lists.back().empty());
  }
  for (int i = 0; i < 500 && *listening; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(*listening);
  EXPECT_FALSE(computer.until("UNPAIR", nullptr, 5s).empty());
}

// A dropped stream handle is told to the engine, which frees its slot:
// with the link's 64 streams open the next is busy until one is dropped.
TEST(RemoteEngine, ADroppedStreamFreesItsSlotThroughTheEngine) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--features", "files"});
  Linked client;
  const auto id = client.start(computer, "desk");
  ASSERT_TRUE(features_of(client, id).ok());
  std::vector<calls::RemoteOpened> open;
  for (std::size_t i = 0; i < calls::kRemoteStreamsMax; ++i) {
    auto s = open_stream(client, id, "echo");
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().code;
    open.push_back(std::move(s).value());
  }
  auto refused = open_stream(client, id, "echo");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "busy");
  const std::uint32_t dropped = open.front().stream.id();
  open.erase(open.begin());
  EXPECT_FALSE(
      computer.until("STREAMEND stream=" + std::to_string(dropped) + " code=cancelled", nullptr, 5s)
          .empty());
  auto again = open_stream(client, id, "echo");
  ASSERT_TRUE(again.ok()) << again.error().code;
}

}  // namespace
}  // namespace tamba::core::client
