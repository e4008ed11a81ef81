// The running client's ports against the stand-in rendezvous service on
// loopback: the control connection brings the service's greeting, every
// paired computer is registered (one failing request does not stop the
// next), and the push token and the unpair notice reach the service signed.
#include <gtest/gtest.h>

#include "client/running.hpp"
#include "support/computer.hpp"
#include "tamba-core/net/secure/unpair.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using test::greet;
using test::Running;
using test::wait_for;
namespace json = boost::json;

TEST(LivePorts, ControlGreetingRegistersEveryComputerAndRequestsReachTheService) {
  server::testing::Service service;
  service.script({{"method", "POST"}, {"path", "/v1/pairings"}, {"status", 500}});
  Running client(service);
  ASSERT_TRUE(greet(service, client));

  // The first registration fails; the second is still sent.
  const auto registered = wait_for(service, "POST /v1/pairings", 2);
  ASSERT_EQ(registered.size(), 2u);
  std::set<std::string> ids;
  for (auto& r : registered) ids.insert(std::string(r.at("peer_id").as_string()));
  EXPECT_EQ(ids,
            (std::set<std::string>{client.computers[0].device_id, client.computers[1].device_id}));

  client.handle->send(msg::SetPushToken{"fcm", "token-1"});
  const auto push = wait_for(service, "POST /v1/push/token", 1);
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].at("provider"), "fcm");
  EXPECT_EQ(push[0].at("token"), "token-1");

  client.handle->send(msg::Unpair{client.computers[1].device_id});
  const auto gone = wait_for(service, "DELETE /v1/pairings", 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].at("peer_id").as_string(), client.computers[1].device_id);
  ASSERT_TRUE(gone[0].at("ts").is_int64());
  EXPECT_GT(gone[0].at("ts").as_int64(), 0);
  // The service checked the proof against this device's registered key.
  EXPECT_EQ(service.admin("GET", "/__stats").at("unpaired"),
            (json::array{json::value(client.computers[1].device_id)}));
}

// A computer with no address the device knows is reached through the relay
// the service names, once the service says it is online.
TEST(LivePorts, AComputerOnlineAtTheServiceIsLinkedThroughTheRelay) {
  server::testing::Service service;
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk"});
  const store::PeerRow row = test::computer_row(computer, "desk");
  service.config({{"computers", json::object{{row.device_id, computer.addr().port}}}});
  Running client(service, {row});
  client.handle->send(msg::WatchSessions{1});
  ASSERT_TRUE(greet(service, client, json::array{json::value(row.device_id)}));
  auto linked = client.peer_where(
      [&](const PeerStatus& p) { return p.device_id == row.device_id && p.status == 2; });
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, "relay");
  EXPECT_FALSE(wait_for(service, "POST /v1/connect", 1).empty());
}

TEST(LivePorts, NoRelayPickOnTheServiceIsNothing) {
  server::testing::Service service;
  service.script({{"method", "POST"}, {"path", "/v1/relays/pick"}, {"status", 405}});
  auto client = server::ServerClient::create(service.base(), "", crypto::identity_generate(), 2, {},
                                             service.options(&rt::system_clock()));
  auto none = server::testing::run(server_relay_pick(client, "abc"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  service.script({{"method", "POST"},
                  {"path", "/v1/relays/pick"},
                  {"json", {{"relay", "wss://r.example/v1/relay"}, {"provisional", true}}}});
  auto pick = server::testing::run(server_relay_pick(client, "abc"));
  ASSERT_TRUE(pick.ok());
  ASSERT_TRUE(*pick);
  EXPECT_EQ((*pick)->relay, "wss://r.example/v1/relay");
  EXPECT_TRUE((*pick)->provisional);
}

}  // namespace
}  // namespace tamba::core::client
