// Two ngtcp2 endpoints on loopback: identity by endpoint key, the ALPN
// check, one bidirectional stream carrying frames, 50 MB with a checksum,
// many connections at once, and the drain on close.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "endpoints.hpp"
#include "tamba-core/net/p2p/stream_frames.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::p2p;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace ip = boost::asio::ip;

struct QuicTest : test::EndpointTest {
  // The relay field stays empty, so a dial has only the first bound address to go by.
  PeerAddr addr_of(const std::shared_ptr<Endpoint>& ep) {
    return PeerAddr{ep->id(), "", {ep->local_endpoints().front()}};
  }
};
using test::accept_one;
using test::bytes;

// Connects, opens the stream and builds the link record step by step, so that a test can pick the
// ALPN itself. A failure at either step is handed back as the error of the whole dial.
rt::Task<tamba::Result<AcceptedLink>> dial(std::shared_ptr<Endpoint> ep, PeerAddr peer,
                                           std::string alpn) {
  auto conn = co_await ep->connect(std::move(peer), std::move(alpn));
  if (!conn) co_return std::move(conn).error();
  auto s = co_await (*conn)->open_bi();
  if (!s) co_return std::move(s).error();
  co_return p2p_link_record(std::move(*conn), std::move(*s));
}

TEST(FrameSplitter, WholeFramesWhateverTheCutsAndNoneAboveTheLimit) {
  std::vector<std::uint8_t> wire;
  // Writes one frame as the wire has it: the length in four bytes, highest first, then the body.
  // For 70000 the prefix is 0, 1, 0x11, 0x70.
  auto put = [&](std::uint32_t len, std::uint8_t fill) {
    for (int s = 24; s >= 0; s -= 8) wire.push_back(static_cast<std::uint8_t>(len >> s));
    wire.insert(wire.end(), len, fill);
  };
  put(0, 0);
  put(70000, 5);
  put(3, 9);
  FrameSplitter split;
  std::vector<std::size_t> sizes;
  for (std::uint8_t b : wire) {  // one byte at a time
    // Single bytes put a cut at every possible place, also inside the length prefix. The inner
    // loop then takes out whatever became whole, until next() gives an ok result with no frame in
    // it.
    split.feed({&b, 1});
    for (;;) {
      auto f = split.next();
      ASSERT_TRUE(f.ok());
      if (!*f) break;
      sizes.push_back((*f)->size());
      // The first frame has no last byte to look at. The size was pushed just above, so a count of
      // 2 means the 70000-byte frame, filled with 5; the third is filled with 9.
      if (!(*f)->empty()) {
        EXPECT_EQ((*f)->back(), sizes.size() == 2 ? 5 : 9);
      }
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 70000, 3}));
  EXPECT_TRUE(split.empty());
  const std::uint8_t big[] = {0, 1, 0x11, 0x71};  // 70,001
  // Only the prefix is fed and no body, so the error has to come from the announced length alone,
  // one above the largest frame taken earlier.
  split.feed(big);
  EXPECT_FALSE(split.next().ok());
  EXPECT_FALSE(split.next().ok());  // and stays so
}

TEST_F(QuicTest, FramesBothWaysWithTheRemoteIdOnEachSide) {
  auto server = bind(), client = bind();
  // run() blocks the test thread, so the accept has to be under way on the runtime before the dial
  // starts.
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  auto link = run(dial(client, addr_of(server), std::string(kAlpn)));
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_EQ(link->remote_id, endpoint_id_text(server->id()));
  // This write comes before the join below because the server side sees the stream only once bytes
  // arrive on it; joining first would wait for a link that cannot complete.
  ASSERT_TRUE(run(link->transport->write_frame(bytes("hello"))).ok());
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->remote_id, endpoint_id_text(client->id()));
  auto got = run(in->transport->read_frame());
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(**got, bytes("hello"));
  ASSERT_TRUE(run(in->transport->write_frame(bytes("back"))).ok());
  auto back = run(link->transport->read_frame());
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(**back, bytes("back"));
  // The end of the stream reads as the end of frames.
  ASSERT_TRUE(link->transport->close_write().ok());
  auto end = run(in->transport->read_frame());
  ASSERT_TRUE(end.ok());
  // An ok result without a frame is the orderly end; a broken connection would show as an error
  // instead.
  EXPECT_FALSE(*end);
}

TEST_F(QuicTest, BoundToBothFamiliesServesEachAndListsBoth) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no UDP socket on ::1 on this machine";
  auto server = bind(config_on({"127.0.0.1", "::1"}));
  auto client = bind(config_on({"127.0.0.1", "::1"}));
  const auto locals = server->local_endpoints();
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_EQ(locals[0].address(), ip::make_address("127.0.0.1"));
  EXPECT_EQ(locals[1].address(), ip::make_address("::1"));
  std::vector<ip::udp::endpoint> own;
  // Entries without an IP are skipped. The comparison below also fixes the order: addresses are
  // listed as they were bound.
  for (const auto& a : server->addrs().get())
    if (a.ip) own.push_back(*a.ip);
  EXPECT_EQ(own, locals);

  std::vector<AcceptedLink> links;  // both stay open while the other is used
  for (const auto& at : locals) {
    SCOPED_TRACE(at.address().to_string());
    auto accepted = rt::spawn(runtime.executor(), accept_one(server));
    auto link = run(dial(client, PeerAddr{server->id(), "", {at}}, std::string(kAlpn)));
    ASSERT_TRUE(link.ok()) << link.error().message();
    EXPECT_EQ(link->paths.get().back().ip, at);
    ASSERT_TRUE(run(link->transport->write_frame(bytes(at.address().to_string()))).ok());
    auto in = run(accepted.join());
    ASSERT_TRUE(in);
    auto got = run(in->transport->read_frame());
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ(**got, bytes(at.address().to_string()));
    // The client's packets came from its socket of that family.
    const auto from = in->paths.get().back().ip;
    ASSERT_TRUE(from);
    EXPECT_EQ(from->address(), at.address());
    ASSERT_TRUE(run(in->transport->write_frame(bytes("back"))).ok());
    auto back = run(link->transport->read_frame());
    ASSERT_TRUE(back.ok() && *back);
    links.push_back(std::move(*link));
    links.push_back(std::move(*in));
  }
  // Client and server ends were pushed in turn, so i is a client end and i + 1 its server end: 0
  // and 1 over IPv4, 2 and 3 over IPv6. The IPv4 pair is used again here after the IPv6 one was
  // made.
  for (std::size_t i = 0; i < links.size(); i += 2) {
    ASSERT_TRUE(run(links[i].transport->write_frame(bytes("still"))).ok());
    auto got = run(links[i + 1].transport->read_frame());
    ASSERT_TRUE(got.ok() && *got);
  }
}

TEST_F(QuicTest, AnAddressThatCannotBeBoundFailsTheBindAndNamesIt) {
  auto ep = run(layer->bind(config_on({"127.0.0.1", "192.0.2.1"})));
  ASSERT_FALSE(ep.ok());
  // The system's own text for the error is used, so the comparison does not depend on how a
  // platform words it.
  const boost::system::error_code not_here(EADDRNOTAVAIL, boost::system::system_category());
  EXPECT_EQ(ep.error().message(), "UDP bind 192.0.2.1: " + not_here.message());
}

TEST_F(QuicTest, NoSocketOfThePeersFamilyIsAClearError) {
  auto client = bind();  // IPv4 only
  const PeerAddr peer{client->id(), "", {ip::udp::endpoint(ip::make_address("::1"), 9)}};
  auto conn = run(rt::timeout(5s, client->connect(peer, std::string(kAlpn))));
  // There are two layers of result: the outer one says that the time limit was not hit, the inner
  // one is what connect returned. The error must come by itself within the five seconds.
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->ok());
  EXPECT_EQ(conn->error().message(), "no local address of the peer's address family");
}

TEST_F(QuicTest, WrongExpectedIdIsRefused) {
  auto server = bind(), client = bind();
  auto peer = addr_of(server);
  // One flipped bit is enough: the server still proves its real key, which no longer matches the
  // id the client asks for.
  peer.id[0] ^= 1;
  auto link = run(rt::timeout(20s, dial(client, peer, std::string(kAlpn))));
  ASSERT_TRUE(link.ok());
  EXPECT_FALSE(link->ok());
}

TEST_F(QuicTest, WrongAlpnNeverReachesAccept) {
  auto server = bind(), client = bind();
  auto [tx, rx] = rt::bounded_channel<AcceptedLink>(4);
  auto loop = rt::spawn(runtime.executor(), p2p_incoming_task(server, tx));
  auto link = run(rt::timeout(20s, dial(client, addr_of(server), "quorlet/2")));
  ASSERT_TRUE(link.ok());
  EXPECT_FALSE(link->ok());  // refused in the handshake, not by a timeout
  // The next link to come through is a right one.
  auto good = run(dial(client, addr_of(server), std::string(kAlpn)));
  ASSERT_TRUE(good.ok()) << good.error().message();
  ASSERT_TRUE(run(good->transport->write_frame(bytes("x"))).ok());
  auto in = run(rx.recv());
  ASSERT_TRUE(in);
  auto f = run(in->transport->read_frame());
  ASSERT_TRUE(f.ok() && *f);
  EXPECT_EQ(**f, bytes("x"));
  // The one link received carried "x" from the good dial, and nothing else is waiting, so the
  // refused dial left no trace in the channel.
  EXPECT_FALSE(rx.try_recv());
  loop.abort();
}

// Reads until the end or an error and returns the byte count and digest folded into one number. An
// error is not reported apart; it shows as a value that differs from the sender's.
rt::Task<std::uint64_t> sink_all(std::unique_ptr<FrameTransport> t) {
  std::uint64_t total = 0;
  std::array<std::uint8_t, 32> h{};
  for (;;) {
    auto f = co_await t->read_frame();
    if (!f || !*f) break;
    total += (*f)->size();
    // A running digest over every frame.
    h = tamba::crypto::sha256({h, **f});
  }
  // The count for 50 MB fits in 26 bits, and the two digest bytes sit in the top 16, so the xor
  // overlaps nothing and both parts can be compared at once.
  co_return total ^ (std::uint64_t{h[0]} << 56 | std::uint64_t{h[1]} << 48);
}

TEST_F(QuicTest, FiftyMegabytesWithChecksum) {
  auto server = bind(), client = bind();
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  auto link = run(dial(client, addr_of(server), std::string(kAlpn)));
  ASSERT_TRUE(link.ok());
  // The peer sees the stream with its first bytes.
  std::vector<std::uint8_t> frame(65000);
  std::array<std::uint8_t, 32> h{};
  std::uint64_t sent = 0;
  // The seed runs on from frame to frame, so a frame does not simply repeat the one before it. The
  // arithmetic is unsigned and wraps.
  std::uint64_t seed = 1;
  auto first = frame;
  for (auto& b : first)
    b = static_cast<std::uint8_t>(seed = seed * 6364136223846793005ULL + 1442695040888963407ULL);
  ASSERT_TRUE(run(link->transport->write_frame(first)).ok());
  sent += first.size();
  // Each digest takes in the previous one, so a lost, changed or swapped frame alters the final
  // value. The sender must hash in the same order and with the same frame cuts as sink_all.
  h = tamba::crypto::sha256({h, first});
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  // Reading goes on beside the writes below; with nobody reading, flow control could hold the
  // writer up.
  auto reader = rt::spawn(runtime.executor(), sink_all(std::move(in->transport)));
  // The first frame already counts, and the loop stops at the first total not below the limit: 770
  // frames of 65000 bytes, 50,050,000 in all.
  while (sent < 50'000'000) {
    for (auto& b : frame)
      b = static_cast<std::uint8_t>(seed = seed * 6364136223846793005ULL + 1442695040888963407ULL);
    ASSERT_TRUE(run(link->transport->write_frame(frame)).ok());
    sent += frame.size();
    h = tamba::crypto::sha256({h, frame});
  }
  ASSERT_TRUE(link->transport->close_write().ok());
  const auto got = run(reader.join());
  EXPECT_EQ(got, sent ^ (std::uint64_t{h[0]} << 56 | std::uint64_t{h[1]} << 48));
}

// The endpoint and peer are taken by value, so the coroutine owns them after the loop that spawned
// it has moved on. Any failed step gives false.
rt::Task<bool> echo_one(std::shared_ptr<Endpoint> client, PeerAddr peer, int i) {
  auto link = co_await dial(client, peer, std::string(kAlpn));
  if (!link) co_return false;
  auto msg = bytes("conn " + std::to_string(i));
  if (!co_await link->transport->write_frame(msg)) co_return false;
  auto back = co_await link->transport->read_frame();
  co_return back&&* back&&** back == msg;
}

rt::Task<> echo_server(std::shared_ptr<Endpoint> server) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto in = co_await server->accept();
    // A null here means the endpoint was closed, which ends the loop. Each connection gets a
    // coroutine of its own, so a link waiting for its next frame does not hold up later accepts.
    if (!in) co_return;
    (void)rt::spawn(rt::current_executor(), [](std::unique_ptr<Incoming> in) -> rt::Task<> {
      auto link = co_await p2p_accept(std::move(in));
      if (!link) co_return;
      for (;;) {
        auto f = co_await link->transport->read_frame();
        if (!f || !*f) co_return;
        if (!co_await link->transport->write_frame(**f)) co_return;
      }
    }(std::move(in)));
    (void)ex;
  }
}

TEST_F(QuicTest, FiftyConcurrentConnections) {
  auto server = bind(), client = bind();
  auto echo = rt::spawn(runtime.executor(), echo_server(server));
  std::vector<rt::JoinHandle<bool>> all;
  for (int i = 0; i < 50; ++i)
    all.push_back(rt::spawn(runtime.executor(), echo_one(client, addr_of(server), i)));
  int ok = 0;
  // All fifty were spawned before the first join, so they overlap on the one client endpoint.
  // Every handle is joined, even after a failure.
  for (auto& h : all) ok += run(h.join()) ? 1 : 0;
  EXPECT_EQ(ok, 50);
  echo.abort();
}

// The accept loop with a channel of one: links wait for room and none is
// lost; once the receiver is gone, later links are dropped.
TEST_F(QuicTest, LinksWaitForRoomInTheChannelAndAGoneReceiverDropsThem) {
  auto server = bind(), client = bind();
  auto [tx, rx] = rt::bounded_channel<AcceptedLink>(1);
  auto loop = rt::spawn(runtime.executor(), p2p_incoming_task(server, tx));
  // The test lets go of its own sender, which it has no further use for once the loop has been
  // given one.
  tx = {};
  std::vector<AcceptedLink> out;
  for (int i = 0; i < 3; ++i) {
    // Each connects and is heard whether or not the channel has room.
    auto link = run(rt::timeout(10s, dial(client, addr_of(server), std::string(kAlpn))));
    ASSERT_TRUE(link.ok() && link->ok());
    ASSERT_TRUE(run((*link)->transport->write_frame(bytes("n" + std::to_string(i)))).ok());
    // The client ends are kept alive, because dropping a link closes its connection, and the
    // frames are read only after all three dials.
    out.push_back(std::move(**link));
  }
  // A set, since the order in which links come through is not promised. A lost or doubled link
  // would leave fewer than three names.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto in = run(rt::timeout(10s, rx.recv()));
    ASSERT_TRUE(in.ok() && *in);
    auto f = run((*in)->transport->read_frame());
    ASSERT_TRUE(f.ok() && *f);
    seen.insert(std::string((*f)->begin(), (*f)->end()));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"n0", "n1", "n2"}));
  rx = {};
  auto late = run(dial(client, addr_of(server), std::string(kAlpn)));
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(run(late->transport->write_frame(bytes("nobody hears this"))).ok());
  // Dropped on the server, so the connection closes under the client.
  auto end = run(rt::timeout(10s, late->transport->read_frame()));
  ASSERT_TRUE(end.ok());
  // Either an error or the end of the stream will do; only a frame would be wrong, or running into
  // the time limit checked above.
  EXPECT_FALSE(end->ok() && *end);
  loop.abort();
}

TEST_F(QuicTest, CloseDrainsQueuedBytesAndEndsAccept) {
  auto server = bind(), client = bind();
  auto accepted = rt::spawn(runtime.executor(), accept_one(server));
  auto link = run(dial(client, addr_of(server), std::string(kAlpn)));
  ASSERT_TRUE(link.ok());
  std::vector<std::uint8_t> frame(60000, 9);
  // 2,400,000 bytes are handed over before anything reads them, so there is something left to
  // drain.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(run(link->transport->write_frame(frame)).ok());
  ASSERT_TRUE(link->transport->close_write().ok());
  auto in = run(accepted.join());
  ASSERT_TRUE(in);
  auto reader =
      rt::spawn(runtime.executor(), [](std::unique_ptr<FrameTransport> t) -> rt::Task<int> {
        int n = 0;
        for (;;) {
          auto f = co_await t->read_frame();
          // Both the end and an error stop the count, so 40 is reached only if every frame arrived
          // whole.
          if (!f || !*f) co_return n;
          ++n;
        }
      }(std::move(in->transport)));
  // The reader is started first, because this call blocks the test thread until the queued bytes
  // are through.
  run(client->close());  // waits for the acknowledgements
  EXPECT_EQ(run(reader.join()), 40);
  auto after = rt::spawn(runtime.executor(), [](std::shared_ptr<Endpoint> ep) -> rt::Task<bool> {
    co_return co_await ep->accept() == nullptr;
  }(server));
  // The accept may already be waiting or may start only after the close; it has to give null in
  // both cases.
  run(server->close());
  EXPECT_TRUE(run(after.join()));
}

}  // namespace
