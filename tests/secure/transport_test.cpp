// Direct TCP transports, the read limit of the handshake, and the texts of
// the handshake's helpers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "secure/run.hpp"
#include "tamba-core/net/secure/edition.hpp"
#include "tamba-core/net/secure/handshake.hpp"
#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-i18n/lang.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
namespace asio = boost::asio;
using asio::ip::tcp;
using tamba::testing::run_async;
using tamba::testing::test_io;

// Reads back the address the system really assigned, because listener() binds to port 0.
SocketAddr addr_of(const tcp::acceptor& a) {
  return {a.local_endpoint().address(), a.local_endpoint().port()};
}

// Port 0 lets the kernel pick a free port. Nothing accepts in here: the kernel completes a connect
// out of the listen queue, which is why Link can connect first and accept afterwards on the same
// thread.
tcp::acceptor listener(int backlog = 16) {
  tcp::acceptor a(test_io());
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  a.open(at.protocol());
  a.bind(at);
  a.listen(backlog);
  return a;
}

// A connected pair: our transport and the raw peer socket.
struct Link {
  // Stays the first member: the constructor body connects to it, then takes the peer out of its
  // queue.
  tcp::acceptor acceptor = listener();
  std::unique_ptr<FrameTransport> ours;
  tcp::socket peer{test_io()};
  Link() {
    auto t = run_async(tcp_connect_timeout(addr_of(acceptor), std::chrono::seconds(2)));
    EXPECT_TRUE(t.ok());
    ours = std::move(*t);
    peer = acceptor.accept();
  }
  // Blocks until the kernel has taken every byte. Nothing reads meanwhile on this thread, so what
  // a test sends this way must fit in the socket buffers; larger amounts need a second thread.
  void send_raw(const std::vector<std::uint8_t>& bytes) { asio::write(peer, asio::buffer(bytes)); }
};

// Builds the wire form by hand, apart from the transport's own writer: a four-byte big-endian
// length, then the body. framed(5, 0x11) gives 00 00 00 05 and five bytes of 11; a length of 70000
// gives 00 01 11 70.
std::vector<std::uint8_t> framed(std::size_t len, std::uint8_t fill) {
  std::vector<std::uint8_t> out{std::uint8_t(len >> 24), std::uint8_t(len >> 16),
                                std::uint8_t(len >> 8), std::uint8_t(len)};
  // The fill goes only into the bytes added by growing, so the four length bytes stay as they are.
  out.resize(4 + len, fill);
  return out;
}

TEST(TcpTransport, ConnectsWithNagleOff) {
  Link l;
  // The socket is reached through the concrete type, so the cast must succeed before the option
  // can be read.
  auto* tcp_t = dynamic_cast<TcpFrameTransport*>(l.ours.get());
  ASSERT_NE(tcp_t, nullptr);
  tcp::no_delay nd;
  // Asks the kernel for the option, so the check covers the socket itself and not a remembered
  // setting.
  tcp_t->socket().get_option(nd);
  EXPECT_TRUE(nd.value());
}

TEST(TcpTransport, RefusedAndTimedOut) {
  tcp::acceptor gone = listener();
  // Taken before the close, since a closed acceptor no longer has a local endpoint to ask for.
  SocketAddr closed = addr_of(gone);
  gone.close();
  auto refused = run_async(tcp_connect_timeout(closed, std::chrono::seconds(2)));
  ASSERT_FALSE(refused.ok());
  // The wording of a refusal is left open; what matters is that it is not reported as a timeout.
  EXPECT_NE(refused.error().message(), "connect timed out");

  // A listener that never accepts, its queue full: further handshakes stall.
  tcp::acceptor full = listener(0);
  // Holds the sockets until the test ends. Destroying one would close it and could free a place in
  // the queue.
  std::vector<tcp::socket> parked;
  for (int i = 0; i < 4; ++i) {
    parked.emplace_back(test_io());
    parked.back().open(tcp::v4());
    int fd = parked.back().native_handle();
    // Non-blocking, because a connect that finds the queue full would otherwise hang this loop.
    // For the same reason the result of connect is dropped: an attempt still in progress is an
    // expected outcome.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto ep = full.local_endpoint();
    (void)::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  }
  // The limit runs on the injected clock: nothing ends before it is moved
  // past the limit, however long the connect hangs.
  tamba::core::rt::ManualClock clock;
  // Doubles as the sign that the connect has ended: it stays empty until the coroutine stores the
  // result.
  std::optional<tamba::Result<std::unique_ptr<FrameTransport>>> slow;
  // Spawned directly and not through run_async, which returns only when the work is over; here the
  // clock has to be moved while the connect is still pending. The coroutine refers to this
  // function's locals, so the loops below drive it to its end before they go away.
  asio::co_spawn(
      test_io(),
      [&]() -> asio::awaitable<void> {
        slow.emplace(co_await tcp_connect_timeout(addr_of(full), std::chrono::minutes(5), clock));
      },
      asio::detached);
  // The earlier run_async left the context stopped for lack of work, and run_one would return at
  // once without this. The loop after it runs handlers until the limit is waiting on the clock, so
  // that the advances below move a timer that is already set.
  test_io().restart();
  while (clock.sleepers() == 0) test_io().run_one();
  // Stops at 4 min 59.999 s. poll runs whatever is ready without blocking, so a limit that fired
  // early would already show in slow.
  clock.advance(std::chrono::minutes(5) - std::chrono::milliseconds(1));
  test_io().poll();
  EXPECT_FALSE(slow.has_value());
  // The last millisecond makes it exactly five minutes, which must be enough to end the connect.
  clock.advance(std::chrono::milliseconds(1));
  while (!slow) test_io().run_one();
  ASSERT_FALSE(slow->ok());
  EXPECT_EQ(slow->error().message(), "connect timed out");
}

TEST(TcpTransport, FramesInPiecesAndTheStreamLimit) {
  Link l;
  // One frame written a byte at a time, then the largest frame, then one over.
  auto one = framed(5, 0x11);
  // Nine separate writes: even the four length bytes may arrive apart and have to be put together.
  for (auto b : one) l.send_raw({b});
  l.send_raw(framed(70000, 0x22));
  l.send_raw(framed(70001, 0x33));
  // The result has two layers: the outer one carries a failure, the inner optional is empty at the
  // end of the stream. Hence the two stars, and the check of both layers before them.
  auto a = run_async(l.ours->read_frame());
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(**a, std::vector<std::uint8_t>(5, 0x11));
  auto b = run_async(l.ours->read_frame());
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->size(), 70000u);
  // 70000 bytes passed just before and 70001 are refused, so the limit itself is still allowed.
  auto c = run_async(l.ours->read_frame());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "frame too large");
}

TEST(TcpTransport, ManyFramesPerReadAndAcrossTheBuffer) {
  // Frames of every size up to the limit, written in one go, come out whole
  // and in order however the reads cut them.
  Link l;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint8_t> all;
  // A fixed start gives the same lengths on every run, so a failing index can be reproduced. The
  // multiplication wraps, which is defined for unsigned values.
  std::uint32_t seed = 7;
  for (int i = 0; i < 200; ++i) {
    seed = seed * 1103515245 + 12345;
    // Every fifth frame has the full 70000 bytes. Of the others, odd ones have 0 to 39 bytes and
    // even ones 0 to 70000: i = 5 is full size, i = 6 may be anything up to the limit, i = 7 is
    // tiny. Many small frames can thus share one read while large ones span several.
    std::size_t len = i % 5 == 0 ? 70000 : (seed >> 8) % (i % 2 ? 40 : 70001);
    auto f = framed(len, static_cast<std::uint8_t>(i));
    // Marks the last byte, so a body shifted or cut by one byte differs although the rest is
    // uniform: for i = 3 the fill is 03 and the end fc. An empty frame is left out, as index 3
    // would be the last byte of its length.
    if (len > 0) f[4 + len - 1] = static_cast<std::uint8_t>(~i);
    all.insert(all.end(), f.begin(), f.end());
    sent.emplace_back(f.begin() + 4, f.end());
  }
  // The 40 full-size frames alone come to 2.8 MB, more than the socket buffers can be relied on to
  // hold, so the blocking write needs a thread of its own while this one reads.
  std::thread writer([&] { asio::write(l.peer, asio::buffer(all)); });
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Odd frames come through read_frame and even ones through read_frame_view, so the two calls
    // must continue from each other's position in the stream. The view is copied straight away,
    // and nothing refers to it once the next read begins.
    auto got = i % 2 ? run_async(l.ours->read_frame()) : [&]() -> FrameRead {
      auto v = run_async(l.ours->read_frame_view());
      if (!v) return std::move(v).error();
      return std::optional<std::vector<std::uint8_t>>(
          std::vector<std::uint8_t>((*v)->begin(), (*v)->end()));
    }();
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    ASSERT_EQ(**got, sent[i]) << i;
  }
  writer.join();
}

TEST(TcpTransport, GatheredWriteLargerThanTheSocketTakes) {
  // Far more than the socket buffers hold in one call: what the socket takes
  // at once goes, the rest follows as the peer reads, all in order.
  Link l;
  // About 19.5 MB in total. The fill repeats after 256 frames, but each frame has its own length,
  // from 65000 to 65299, so no two are alike.
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 300; ++i)
    frames.emplace_back(65000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
  // The views only borrow, so frames must stay unchanged for as long as they are used.
  std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
  std::vector<std::uint8_t> got;
  // Drains the peer while write_frames runs, as the write can finish only if somebody reads. This
  // thread fills got alone; the test looks at it after the join.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(1 << 16);
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = l.peer.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  });
  ASSERT_TRUE(run_async(l.ours->write_frames(views)).ok());
  // Ends the stream. Without it the reader would never see an error, its loop would go on and the
  // join would block.
  ASSERT_TRUE(l.ours->close_write().ok());
  reader.join();
  std::vector<std::uint8_t> want;
  for (const auto& f : frames) {
    // f[0] is the fill byte; it exists because no frame here is empty.
    auto one = framed(f.size(), f[0]);
    want.insert(want.end(), one.begin(), one.end());
  }
  EXPECT_EQ(got, want);
  // Once the peer has gone, a write fails instead of reporting success.
  l.peer.close();
  tamba::Result<void> r;
  // Stops at the first failure, which r then keeps. Fifty successful writes in a row would leave r
  // ok and fail the check.
  for (int i = 0; i < 50 && r.ok(); ++i) r = run_async(l.ours->write_frames(views));
  EXPECT_FALSE(r.ok());
}

TEST(TcpTransport, EndOfStream) {
  {
    Link l;
    std::vector<std::uint8_t> frame{1, 2, 3};
    ASSERT_TRUE(run_async(l.ours->write_frame(frame)).ok());
    // Four length bytes and three of body; asio::read waits for exactly that many.
    std::vector<std::uint8_t> got(7);
    asio::read(l.peer, asio::buffer(got));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 0, 3, 1, 2, 3}));
    l.peer.shutdown(tcp::socket::shutdown_send);
    // The peer stopped between two frames, so this is a normal end: the result is ok and the
    // optional empty.
    auto end = run_async(l.ours->read_frame());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
  {
    Link l;
    auto half = framed(10, 0);
    // Leaves 8 of 14 bytes: a length that promises ten bytes, and only four of them. The end of
    // the stream is now an error.
    half.resize(8);
    l.send_raw(half);
    l.peer.shutdown(tcp::socket::shutdown_send);
    auto cut = run_async(l.ours->read_frame());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "connection closed in the middle of a frame");
  }
}

TEST(HandshakeRead, LimitAndEnd) {
  {
    Link l;
    auto r = run_async(handshake_read_timeout(*l.ours, std::chrono::milliseconds(100)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "handshake timed out");
    // Nothing was lost to the expired read.
    l.send_raw(framed(2, 9));
    auto next = run_async(handshake_read_timeout(*l.ours, std::chrono::milliseconds(1000)));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, (std::vector<std::uint8_t>{9, 9}));
  }
  {
    Link l;
    l.peer.shutdown(tcp::socket::shutdown_send);
    // The same end that read_frame reports as an empty optional is a failure here, since a
    // handshake can't go on without its next message.
    auto r = run_async(handshake_read_timeout(*l.ours));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "connection closed during handshake");
  }
}

TEST(HandshakeTexts, VersionMismatch) {
  struct Case {
    bool older;
    std::optional<std::string_view> name;
    const char* en;
  };
  const Case cases[] = {
      {true, std::nullopt, "Ovrel on this device is older. Update it to connect."},
      {true, "Desk", "Ovrel on this device is older than on “Desk”. Update it to connect."},
      {false, std::nullopt, "Ovrel on the other device is older. Update it there to connect."},
      {false, "Desk", "Ovrel on “Desk” is older. Update it there to connect."},
  };
  for (const Case& c : cases) {
    {
      // Scoped, so that the English override is gone before the Chinese one is set.
      tamba::i18n::LangOverride en(tamba::i18n::Lang::en);
      EXPECT_EQ(version_mismatch_text(c.older, c.name), c.en);
    }
    // The Chinese wording is not pinned: it must differ from the English and, if a name is given,
    // keep it in the same quotation marks.
    tamba::i18n::LangOverride zh(tamba::i18n::Lang::zh);
    std::string text = version_mismatch_text(c.older, c.name);
    EXPECT_NE(text, c.en);
    if (c.name) {
      EXPECT_NE(text.find("“Desk”"), std::string::npos);
    }
  }
}

TEST(HandshakeTexts, OwnPayloadIsCompleted) {
  auto id = tamba::crypto::identity_generate();
  struct Case {
    tamba::i18n::Lang lang;
    std::uint32_t protocol;
    std::string lang_given, platform_given;
    std::uint32_t want_protocol;
    std::string want_lang, want_platform;
  };
  // Zero and empty strings ask for the defaults, where the language follows the current one. The
  // last row sets all three fields, and they survive even though the current language is English.
  const Case cases[] = {
      {tamba::i18n::Lang::en, 0, "", "", 4, "en", "linux"},
      {tamba::i18n::Lang::zh, 0, "", "", 4, "zh", "linux"},
      {tamba::i18n::Lang::en, 7, "zh", "android", 7, "zh", "android"},
  };
  for (const Case& c : cases) {
    tamba::i18n::LangOverride lang(c.lang);
    HandshakePayload t;
    t.protocol = c.protocol;
    t.lang = c.lang_given;
    t.platform = c.platform_given;
    t.pair_code = "123 456";
    // The pairing code set above must not come through: the filled payload has none. The signature
    // is checked against public keys derived from id, not against those the payload carries.
    HandshakePayload p = handshake_payload_fill(id, t);
    EXPECT_EQ(p.protocol, c.want_protocol);
    EXPECT_EQ(p.lang, c.want_lang);
    EXPECT_EQ(p.platform, c.want_platform);
    EXPECT_TRUE(p.pair_code.empty());
    EXPECT_TRUE(p.edition.empty());  // not a computer
    ASSERT_EQ(p.ed25519.size(), 32u);
    auto keys = tamba::crypto::identity_public_keys(id);
    EXPECT_TRUE(tamba::crypto::verify_binding(keys, p.binding_sig.span()).ok());
  }
  HandshakePayload computer;
  computer.device_kind = 1;
  // The edition is filled in for kind 1, while the payloads above, which leave the kind at its
  // default, get none.
  EXPECT_EQ(handshake_payload_fill(id, computer).edition, edition_detect());
}

}  // namespace
