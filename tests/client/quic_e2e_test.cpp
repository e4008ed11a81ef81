// The running client reaches a computer over QUIC: the service reports the
// computer with an endpoint address and no direct address, its QUIC relays
// reach the device's endpoint before they are timed, and the connect task's
// QUIC dial goes through the stand-in relay to the computer's QUIC front,
// behind which the stand-in computer speaks over TCP. All on loopback.
#include <gtest/gtest.h>

#include "client/running.hpp"
#include "support/quic_front.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using tamba::testing::QuicFront;
using tamba::testing::StandIn;

struct OverQuic : ::testing::Test {
  StandIn relay = StandIn::python("standins/relay.py");
  p2p::RelayEntry relay_entry = tamba::testing::relay_entry_of(relay);
  tamba::testing::StandInComputer computer{
      {"--link", "--result", "1", "--name", "desk", "--ports", "22", "--features", "tunnel"}};
  rt::Runtime front_runtime{2, "front"};
  QuicFront front{front_runtime.executor(), computer.addr(), {relay_entry}};
  server::testing::Service service;
  store::PeerRow row = test::computer_row(computer, "desk");

  void SetUp() override {
    // The service's one relay has a QUIC side, the stand-in relay; its link
    // relay refuses every meeting, so only QUIC can link.
    json::object quic{{"url", relay_entry.url}, {"ticket", ""}, {"quic", relay_entry.quic_port}};
    json::object listed{{"id", "q0"},
                        {"url", "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v1/relay"},
                        {"cert", relay_entry.digest},
                        {"iroh", quic}};
    service.script({{"method", "GET"},
                    {"path", "/v1/relays"},
                    {"json", {{"relays", json::array{listed}}}},
                    {"times", 0}});
    service.script({{"method", "POST"},
                    {"path", "/v1/connect"},
                    {"status", 503},
                    {"json", {{"error", "offline"}, {"message", "not here"}}},
                    {"times", 0}});
  }

  // The client's endpoint offers loopback candidates only. It binds the
  // default addresses and never reads the interfaces: had it bound this
  // list's address, which no interface here holds, it would have none.
  std::shared_ptr<std::atomic<int>> iface_reads = std::make_shared<std::atomic<int>>(0);
  p2p::P2pOptions loopback() const {
    p2p::P2pOptions options;
    options.hooks.loopback_candidates = true;
    options.ifaces = [reads = iface_reads] {
      ++*reads;
      p2p::IfaceSnapshot s;
      s.ifaces.push_back({"eth0", {{boost::asio::ip::make_address("192.0.2.10"), 24}}});
      s.default_iface = "eth0";
      return s;
    };
    return options;
  }

  json::array endpoints(const p2p::P2pAddrInfo& info) const {
    return json::array{
        json::object{{"device_id", row.device_id}, {"endpoint", info.id}, {"relay", info.relay}}};
  }
};

TEST_F(OverQuic, LinksOverTheQuicEndpointSettlesTheRouteAndCarriesACall) {
  const p2p::P2pAddrInfo info = front.address();
  ASSERT_EQ(info.relay, relay_entry.url);
  test::Running client(service, {row}, loopback());
  client.handle->send(msg::WatchSessions{1});
  ASSERT_TRUE(greet(service, client, json::array{json::value(row.device_id)}, endpoints(info)));

  // On loopback the connection leaves the relay for the direct path, and
  // the link is reported once it has.
  auto linked = client.peer_where(
      [&](const PeerStatus& p) { return p.device_id == row.device_id && p.status == 2; });
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, "direct");
  EXPECT_EQ(front.accepted(), 1u);
  EXPECT_EQ(iface_reads->load(), 0);
  // Resume first, through the QUIC front as through any link.
  auto first = computer.until("ENVELOPE", nullptr, 5s);
  EXPECT_NE(first.find("body=resume"), std::string::npos) << first;

  proto::v1::Call call;
  call.service = "tcp.ports";
  auto [tx, rx] = rt::oneshot<calls::RemoteReplyResult>();
  client.handle->send(msg::RemoteCall{{row.device_id, call, "tunnel", std::move(tx)}});
  auto answered = rt::block_on(client.runtime.executor(), rt::timeout(10s, rx.recv()));
  ASSERT_TRUE(answered.ok() && answered.value());
  ASSERT_TRUE(answered.value()->ok()) << answered.value()->error().code;
  const proto::v1::Reply* reply = &answered.value()->value();
  EXPECT_EQ(reply->id, 1u);  // the actor's first call
  EXPECT_TRUE(reply->error_code.empty());
  EXPECT_FALSE(reply->payload.empty());
  EXPECT_FALSE(computer.until("CALL service=tcp.ports", nullptr, 5s).empty());

  // The actor ends with its handle while the computer's side stays up: the
  // link and its route watch go with it.
  client.handle.reset();
  EXPECT_TRUE(client.ended(3s));
}

}  // namespace
}  // namespace tamba::core::client
