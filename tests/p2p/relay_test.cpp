// Two ngtcp2 endpoints that know each other only by endpoint id and the
// stand-in relay: the connection starts on the relay, learns its direct
// path from the exchanged candidates and moves there; the test hooks hold
// it on the relay or delay the move; the relay's pin, its discovery port
// and the proxy in front of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "endpoints.hpp"
#include "support/standin.hpp"
#include "tamba-core/net/p2p/connect.hpp"
#include "tamba-core/net/p2p/quic/relay.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::p2p;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace ip = boost::asio::ip;
using tamba::testing::StandIn;
using Steady = std::chrono::steady_clock;

// GoogleTest builds a fresh fixture for each test, so no relay process is shared between tests.
// The members initialise in declaration order: pin, discovery and url read from relay and must
// stay below it.
struct RelayTest : test::EndpointTest {
  StandIn relay = StandIn::python("standins/relay.py");
  // The relay prints its pin and then its discovery port before anything else. The two substr
  // calls cut off a four-character and a ten-character prefix, and at() throws if a line is
  // absent.
  std::string pin = relay.preamble().at(0).substr(4);
  std::uint16_t discovery =
      static_cast<std::uint16_t>(std::stoi(relay.preamble().at(1).substr(10)));
  std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/";

  // The hooks come by value, so loopback_candidates is switched on whatever the caller passes and
  // a test sets only the hooks it is about. With pinned false, cfg.pins stays as loopback_config
  // left it.
  EndpointConfig config(LayerHooks hooks = {}, bool pinned = true) {
    auto cfg = loopback_config();
    cfg.relays = {RelayConfig{url, discovery, std::nullopt}};
    if (pinned) cfg.pins = {*relay_digest_bytes(pin)};
    hooks.loopback_candidates = true;
    cfg.hooks = hooks;
    return cfg;
  }
  // The endpoint's home relay, once it is in.
  std::string home_of(const std::shared_ptr<Endpoint>& ep) {
    auto w = ep->addrs();
    // An entry without an ip is the relay one. If none turns up within five seconds the result is
    // an empty string, which a test can compare against to show that there is no home relay.
    const auto until = Steady::now() + 5s;
    while (Steady::now() < until) {
      for (const auto& a : w.get())
        if (!a.ip) return a.relay_url;
      std::this_thread::sleep_for(2ms);
    }
    return {};
  }
};
using test::accept_one;
using test::bytes;
using test::route_becomes;

// Sends one frame from a to b. A failing ASSERT leaves only this function, so the calling test
// carries on with its next step.
void echo_once(RelayTest& t, AcceptedLink& a, AcceptedLink& b, std::string_view text) {
  ASSERT_TRUE(t.run(a.transport->write_frame(bytes(text))).ok());
  auto got = t.run(b.transport->read_frame());
  // Two things are checked before the double dereference below: the read itself succeeded, and it
  // brought a frame.
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(**got, bytes(text));
}

TEST_F(RelayTest, StartsOnTheRelayAndMovesToTheDirectPath) {
  LayerHooks delayed;
  // The delay leaves a window in which the route can be seen on the relay. Without it the move
  // could come before the first check.
  delayed.direct_delay = 1s;
  auto server = bind(config()), client = bind(config(delayed));
  ASSERT_EQ(home_of(server), url);
  // The accept has to run on the runtime before the dial, because run() blocks this thread until
  // the connect has finished.
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  // Taken before the dial, so a slow handshake can only lengthen the measured time and never push
  // it under the one-second bound.
  const auto dialed_at = Steady::now();
  auto link = run(p2p_connect(client, PeerAddr{server->id(), url, {}}));
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_EQ(p2p_route_kind(link->paths.get()), "relay");
  // A QUIC peer learns of a new stream when data for it arrives, so the dialer writes before the
  // test waits for the accepted side.
  ASSERT_TRUE(run(link->transport->write_frame(bytes("over the relay"))).ok());
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->remote_id, endpoint_id_text(client->id()));
  auto first = run(in->transport->read_frame());
  ASSERT_TRUE(first.ok() && *first);

  auto moved = route_becomes(link->paths, "direct", 5s);
  ASSERT_TRUE(moved);
  const auto after = Steady::now() - dialed_at;
  EXPECT_GE(after, 1s);  // not before the probe delay
  EXPECT_LT(after, 3s);
  // The last path in the list is the current one. Its port must be that of the server's socket,
  // which tells it from any port of the relay.
  EXPECT_EQ(link->paths.get().back().ip->port(), server->local_endpoints().front().port());
  echo_once(*this, *link, *in, "direct now");
  echo_once(*this, *in, *link, "and back");
  EXPECT_TRUE(route_becomes(in->paths, "direct", 2s));  // the server follows
}

TEST_F(RelayTest, MovesToTheDirectPathOfTheOneFamilyBothSidesHave) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no UDP socket on ::1 on this machine";
  // Only the bind list is taken from config_on; the relay, pin and hooks stay those of config().
  auto on = [&](std::initializer_list<const char*> addrs) {
    auto cfg = config();
    cfg.bind = config_on(addrs).bind;
    return cfg;
  };
  // The relay is reached over IPv4, which the server has no socket for.
  auto server = bind(on({"::1"})), client = bind(on({"127.0.0.1", "::1"}));
  ASSERT_EQ(home_of(server), url);
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  auto link = run(p2p_connect(client, PeerAddr{server->id(), url, {}}));
  ASSERT_TRUE(link.ok()) << link.error().message();
  ASSERT_TRUE(run(link->transport->write_frame(bytes("over the relay"))).ok());
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  auto first = run(in->transport->read_frame());
  ASSERT_TRUE(first.ok() && *first);
  ASSERT_TRUE(route_becomes(link->paths, "direct", 5s));
  EXPECT_EQ(link->paths.get().back().ip, server->local_endpoints().front());
  echo_once(*this, *link, *in, "over ::1");
  echo_once(*this, *in, *link, "and back");
  ASSERT_TRUE(route_becomes(in->paths, "direct", 2s));
  // The client's sockets are listed in bind order, so back() is its ::1 socket and front() would
  // be 127.0.0.1.
  EXPECT_EQ(in->paths.get().back().ip, client->local_endpoints().back());
}

TEST_F(RelayTest, RelayOnlyStaysOnTheRelay) {
  LayerHooks relay_only;
  relay_only.relay_only = true;
  // The hook is set on the client alone. The server still offers its candidates, and the client
  // has to stay put regardless.
  auto server = bind(config()), client = bind(config(relay_only));
  ASSERT_EQ(home_of(server), url);
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  auto link = run(p2p_connect(client, PeerAddr{server->id(), url, {}}));
  ASSERT_TRUE(link.ok()) << link.error().message();
  ASSERT_TRUE(run(link->transport->write_frame(bytes("hello"))).ok());
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  ASSERT_TRUE(run(in->transport->read_frame()).ok());
  // A check for something that must not happen: it passes only once the 500 ms have run out.
  EXPECT_FALSE(route_becomes(link->paths, "direct", 500ms));
  // 1 MB both ways, still on the relay.
  std::vector<std::uint8_t> big(60000);
  // The pattern makes lost or shifted bytes visible: index 37 gives 259, stored as 3. It repeats
  // every 256 bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // 17 frames of 60000 bytes make 1,020,000 bytes. All the writes complete before the first read,
  // so none of them may depend on the test reading at the other end.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(run(link->transport->write_frame(big)).ok());
  for (int i = 0; i < 17; ++i) {
    auto got = run(in->transport->read_frame());
    ASSERT_TRUE(got.ok() && *got);
    ASSERT_EQ(**got, big);
  }
  EXPECT_EQ(p2p_route_kind(link->paths.get()), "relay");
}

TEST_F(RelayTest, UnpinnedSelfSignedRelayIsRefused) {
  auto client = bind(config({}, false));
  // The dial fails at the relay, before any peer matters, so a default id will do as the target.
  // Calling connect on the endpoint itself means the ALPN has to be passed here.
  auto r = run(client->connect(PeerAddr{EndpointId{}, url, {}}, std::string(kAlpn)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("relay unreachable"), std::string::npos)
      << r.error().message();
  for (const auto& a : client->addrs().get()) EXPECT_TRUE(a.ip);  // no home relay
}

TEST_F(RelayTest, DiscoveryPortReportsTheAddressTheRelaySees) {
  auto ep = bind(config());
  auto w = ep->addrs();
  const auto until = Steady::now() + 5s;
  // On loopback the relay sees the socket's own address, which the endpoint
  // lists once; the home relay follows it.
  while (Steady::now() < until && w.get().size() < 2) std::this_thread::sleep_for(2ms);
  // One copy is taken once the wait is over, so all the checks look at the same list even if the
  // watch changes again. The size assertion guards the two indexes.
  const auto own = w.get();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(*own[0].ip, ep->local_endpoints().front());
  EXPECT_EQ(own[1].relay_url, url);
}

TEST_F(RelayTest, TicketIsPresentedAndAReplacedOneIsUsedByTheNextLink) {
  // This is a second relay process. It has its own port and its own pin, so with_ticket replaces
  // both the relay list and the pins of the fixture's config.
  StandIn strict = StandIn::python("standins/relay.py", {"--ticket", "good"});
  const std::string strict_url = "https://127.0.0.1:" + std::to_string(strict.port()) + "/";
  auto with_ticket = [&](std::string ticket) {
    auto cfg = config();
    cfg.relays = {RelayConfig{strict_url, std::nullopt, std::move(ticket)}};
    cfg.pins = {*relay_digest_bytes(strict.preamble().at(0).substr(4))};
    return cfg;
  };
  auto server = bind(with_ticket("good")), client = bind(with_ticket("bad"));
  ASSERT_EQ(home_of(server), strict_url);
  std::vector<std::string> events;
  // The size is tested first, so read_line is not called again once two lines are in. An empty
  // line ends the loop early and the size assertion then fails.
  for (std::string l; events.size() < 2 && !(l = strict.read_line()).empty();) events.push_back(l);
  // "AUTH" sorts before "REFUSED", which fixes the two indexes whichever endpoint came first.
  std::sort(events.begin(), events.end());  // the two endpoints race
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "AUTH " + endpoint_id_text(server->id()));
  EXPECT_EQ(events[1], "REFUSED bad ticket");
  // This takes the full five seconds, since home_of gives up only at its deadline.
  EXPECT_EQ(home_of(client), "");
  // The entry has the same url and a new ticket and goes into the running endpoint; the client is
  // not bound again. The dial below needs a link that presents "good".
  client->insert_relay(RelayConfig{strict_url, std::nullopt, "good"});
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  auto link = run(p2p_connect(client, PeerAddr{server->id(), strict_url, {}}));
  ASSERT_TRUE(link.ok()) << link.error().message();
  ASSERT_TRUE(run(link->transport->write_frame(bytes("let in"))).ok());
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  auto got = run(in->transport->read_frame());
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(**got, bytes("let in"));
}

TEST_F(RelayTest, OnlyTheDiscoveryPortAskedNamesTheOwnAddress) {
  std::vector<std::vector<const char*>> binds{{"127.0.0.1"}};
  if (test::has_ipv6_loopback()) binds.push_back({"::1", "127.0.0.1"});
  for (const auto& addrs : binds) {
    SCOPED_TRACE(addrs.front());
    boost::asio::io_context io;
    // Two plain sockets play the discovery side: one is the port the endpoint is told to ask, the
    // other a port it never asked. Port 0 lets the system choose both.
    ip::udp::socket asked(io, {ip::make_address("127.0.0.1"), 0}),
        other(io, {ip::make_address("127.0.0.1"), 0});
    auto cfg = config();
    // Only the discovery port is diverted. The url still leads to the real relay, so the home
    // relay entry appears as usual.
    cfg.relays[0].discovery_port = asked.local_endpoint().port();
    cfg.bind.clear();
    for (const char* a : addrs)
      cfg.bind.push_back(LocalBindAddr{ip::udp::endpoint(ip::make_address(a), 0), 8});
    auto ep = bind(std::move(cfg));
    const auto locals = ep->local_endpoints();
    timeval limit{5, 0};
    setsockopt(asked.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<std::uint8_t, 256> buf{};
    ip::udp::endpoint from;
    const auto n = asked.receive_from(boost::asio::buffer(buf), from);
    ASSERT_TRUE(quic::is_probe({buf.data(), n}));
    EXPECT_EQ(from, locals.back());  // the socket of the relay host's family asks
    // A reply is six leading bytes followed by the address as text. strlen leaves the terminating
    // zero out of it.
    auto reply = [](const char* addr) {
      std::vector<std::uint8_t> r{0xc0, 0x51, 0x52, 0x4c, 0x59, 'A'};
      r.insert(r.end(), addr, addr + std::strlen(addr));
      return r;
    };
    other.send_to(boost::asio::buffer(reply("192.0.2.7:4000")), from);
    std::this_thread::sleep_for(50ms);
    asked.send_to(boost::asio::buffer(reply("198.51.100.9:5000")), from);
    auto w = ep->addrs();
    const auto until = Steady::now() + 5s;
    while (Steady::now() < until && w.get().size() < locals.size() + 2)
      std::this_thread::sleep_for(2ms);
    const auto own = w.get();
    ASSERT_EQ(own.size(), locals.size() + 2);
    for (std::size_t i = 0; i < locals.size(); ++i) EXPECT_EQ(own[i].ip, locals[i]);
    EXPECT_EQ(own[locals.size()].ip, ip::udp::endpoint(ip::make_address("198.51.100.9"), 5000));
    EXPECT_EQ(own.back().relay_url, url);
  }
}

TEST_F(RelayTest, ThroughTheProxy) {
  StandIn proxy = StandIn::python("standins/http_proxy.py", {"tunnel"});
  // The relay's url and pin stay unchanged, because a CONNECT tunnel passes the TLS bytes through
  // and the certificate seen is still the relay's.
  auto with_proxy = [&] {
    auto cfg = config();
    cfg.relay_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    return cfg;
  };
  auto server = bind(with_proxy()), client = bind(with_proxy());
  ASSERT_EQ(home_of(server), url);
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  auto link = run(p2p_connect(client, PeerAddr{server->id(), url, {}}));
  ASSERT_TRUE(link.ok()) << link.error().message();
  ASSERT_TRUE(run(link->transport->write_frame(bytes("through the proxy"))).ok());
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  ASSERT_TRUE(run(in->transport->read_frame()).ok());
  // Both endpoints came in through the proxy's CONNECT.
  int connects = 0;
  // rfind with position 0 is a prefix test, so other lines from the proxy are passed over. The
  // loop ends at the second request or at an empty line.
  for (std::string line; connects < 2 && !(line = proxy.read_line()).empty();)
    if (line.rfind("REQ ", 0) == 0) ++connects;
  EXPECT_EQ(connects, 2);
}

// A close that comes while the link is already ending (its relay gone, or
// an earlier close) must not reach a socket the ending has freed: each call
// made while the session still runs queues one more canceller behind it.
TEST_F(RelayTest, ALinkClosedWhileItEndsLeavesItsSocketAlone) {
  const auto key =
      p2p_secret_key(tamba::crypto::identity_export(tamba::crypto::identity_generate()));
  // The outcome depends on how the threads interleave, so the race is run twenty times with a new
  // link each round.
  for (int round = 0; round < 20; ++round) {
    // The static run takes the link as a shared_ptr, so the task can hold the link on its own
    // account while this thread goes on calling it.
    auto link = std::make_shared<quic::RelayLink>(
        quic::RelayParams{RelayConfig{url, std::nullopt, std::nullopt},
                          key,
                          EndpointId{},
                          {*relay_digest_bytes(pin)},
                          std::nullopt});
    auto task = rt::spawn(runtime.executor(), quic::RelayLink::run(link, {}));
    auto st = link->state();
    const auto until = Steady::now() + 5s;
    // If the deadline passes, the state is still connecting and the assertion below prints the
    // link's own failure text.
    while (st.get() == quic::RelayLink::State::connecting && Steady::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(st.get(), quic::RelayLink::State::up) << link->failure();
    // Calling again without a pause until close returns true puts as many calls as possible into
    // the time the link is ending.
    while (!link->close()) {
    }
    // The task is joined before the state is read, so gone is checked after the ending has run to
    // its end.
    run(task.join());
    EXPECT_EQ(st.get(), quic::RelayLink::State::gone);
  }
}

TEST(RelayFrames, ParseTable) {
  EndpointId peer{};
  // One nonzero byte makes the id differ from a default one, so a parser that dropped the id would
  // fail the comparison.
  peer[0] = 9;
  using quic::RelayKind;
  // Builder and parser are checked against each other. The second address is IPv6, whose own
  // colons must not be mistaken for the one before the port.
  const auto cands =
      quic::relay_candidates_frame(peer, true,
                                   {ip::udp::endpoint(ip::make_address("10.0.0.2"), 5000),
                                    ip::udp::endpoint(ip::make_address("2001:db8::1"), 6000)});
  auto f = quic::relay_frame_parse(cands);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, RelayKind::candidates);
  EXPECT_EQ(f->peer, peer);
  EXPECT_TRUE(f->answer_wanted);
  ASSERT_EQ(f->addrs.size(), 2u);
  EXPECT_EQ(f->addrs[1].port(), 6000);
  // Each entry breaks one rule of length or kind. The 33 bytes of 0x10 are a kind byte and a full
  // 32-byte id with nothing after them.
  const std::vector<std::vector<std::uint8_t>> bad{
      {},
      {0x01, 1, 2},                         // short challenge
      {0x10, 1, 2, 3},                      // datagram without a full id
      std::vector<std::uint8_t>(33, 0x10),  // datagram without bytes
      {0x02, 0, 0},                         // only endpoints send proofs
      {0x7f},
  };
  for (const auto& b : bad) EXPECT_FALSE(quic::relay_frame_parse(b)) << b.size();
  // Junk among the candidates is skipped, not fatal.
  std::vector<std::uint8_t> junk(33, 0);
  // The hand-built frame is the kind byte, a 32-byte id, one more byte and then the
  // comma-separated text.
  junk[0] = 0x11;
  const std::string text = "1.2.3.4:80,nonsense,[::1]:0,5.6.7.8:99999,9.9.9.9:9";
  junk.push_back(0);
  junk.insert(junk.end(), text.begin(), text.end());
  auto j = quic::relay_frame_parse(junk);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->addrs.size(), 2u);
  EXPECT_EQ(j->addrs[1].port(), 9);
  // The first byte matches that of a discovery reply but the next four do not, so one matching
  // byte is not enough.
  EXPECT_FALSE(quic::is_probe(std::vector<std::uint8_t>{0xc0, 0, 0, 0, 1, 'A'}));
  EXPECT_TRUE(quic::is_probe(quic::probe_request(std::vector<std::uint8_t>{1, 2})));
}

}  // namespace
