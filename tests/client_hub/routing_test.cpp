// The hub's routing rules, one case per rule.
#include <gtest/gtest.h>

#include "tamba-core/engine/client_hub/routing.hpp"

namespace {

namespace hub = tamba::core::client_hub;
namespace v1 = tamba::proto::v1;

// Calls the hub's two routing functions directly on a table of streams and calls, with no daemon
// or clock. An outgoing envelope is sent with the device id filled in where its message has one,
// answered on the spot or dropped, and may record who a stream or call belongs to. An incoming one
// gets its device from those records, from the message itself or from the default id passed in, or
// gets none.
template <class F>
v1::Envelope env(std::uint32_t stream, F fill) {
  v1::Envelope e;
  e.stream = stream;
  fill(e.body);
  return e;
}

TEST(HubRouting, OutgoingStreamsRecordAttachAndOpen) {
  hub::RoutingTables t;
  auto out = hub::hub_route_outgoing(t, "A", env(3, [](auto& b) { b.set_attach({}); }));
  auto* sent = std::get_if<hub::RouteSend>(&out);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->envelope.body.attach()->device_id, "A");
  out = hub::hub_route_outgoing(t, "B", env(3, [](auto& b) { b.set_open({}); }));
  EXPECT_EQ(std::get<hub::RouteSend>(out).envelope.body.open()->device_id, "B");
  EXPECT_EQ(t.streams.at(3), "B");  // replaced
  // Input on an unknown stream is still sent, but only attach and open leave a record.
  out = hub::hub_route_outgoing(t, "C", env(4, [](auto& b) { b.set_input({}); }));
  EXPECT_TRUE(std::holds_alternative<hub::RouteSend>(out));
  EXPECT_FALSE(t.streams.contains(4));
}

TEST(HubRouting, OutgoingStreamZero) {
  hub::RoutingTables t;
  EXPECT_TRUE(
      std::holds_alternative<hub::RouteDrop>(hub::hub_route_outgoing(t, "A", v1::Envelope{})));
  auto ping = hub::hub_route_outgoing(t, "A", env(0, [](auto& b) { b.set_ping({}).nonce = 99; }));
  auto* ans = std::get_if<hub::RouteAnswer>(&ping);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->reply.stream, 0u);
  EXPECT_EQ(ans->reply.body.pong()->nonce, 99u);
  auto spawn = hub::hub_route_outgoing(t, "A", env(0, [](auto& b) { b.set_spawn({}); }));
  EXPECT_EQ(std::get<hub::RouteSend>(spawn).envelope.body.spawn()->device_id, "A");
  auto note = hub::hub_route_outgoing(t, "A", env(0, [](auto& b) { b.set_set_note({}); }));
  EXPECT_EQ(std::get<hub::RouteSend>(note).envelope.body.set_note()->device_id, "A");
  auto call = hub::hub_route_outgoing(t, "A", env(0, [](auto& b) { b.set_call({}).id = 7; }));
  EXPECT_EQ(std::get<hub::RouteSend>(call).envelope.body.call()->device_id, "A");
  // Calls share stream 0, so the call id is the key that leads the reply back.
  EXPECT_EQ(t.calls.at(7), "A");
  for (auto other :
       {env(0, [](auto& b) { b.set_hello({}); }), env(0, [](auto& b) { b.set_get_status({}); })}) {
    EXPECT_TRUE(std::holds_alternative<hub::RouteDrop>(hub::hub_route_outgoing(t, "A", other)));
  }
}

TEST(HubRouting, Incoming) {
  hub::RoutingTables t;
  t.streams[3] = "A";
  t.calls[7] = "B";
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(3, [](auto& b) { b.set_output({}); })), "A");
  // The ended session is still delivered to A, then its record goes, so the same output that
  // reached A before finds nobody next.
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(3, [](auto& b) { b.set_session_ended({}); })), "A");
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(3, [](auto& b) { b.set_output({}); })),
            std::nullopt);
  t.streams[5] = "A";
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(5, [](auto& b) { b.set_stream_end({}); })), "A");
  EXPECT_FALSE(t.streams.contains(5));
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(0, [](auto& b) { b.set_error({}); })), "D");
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(0, [](auto& b) { b.set_session_list({}); })), "D");
  // The device named in the result wins over the default D.
  EXPECT_EQ(hub::hub_route_incoming(
                t, "D", env(0, [](auto& b) { b.set_spawn_result({}).device_id = "E"; })),
            "E");
  // The first reply uses up the record of call 7 and goes to B; a second with the same id falls
  // back to D.
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(0, [](auto& b) { b.set_reply({}).id = 7; })), "B");
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(0, [](auto& b) { b.set_reply({}).id = 7; })), "D");
  EXPECT_EQ(hub::hub_route_incoming(t, "D", env(0, [](auto& b) { b.set_activity({}); })),
            std::nullopt);
  EXPECT_EQ(hub::hub_route_incoming(t, "D", v1::Envelope{}), std::nullopt);
}

}  // namespace
