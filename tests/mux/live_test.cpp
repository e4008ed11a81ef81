// Streams over live links to the stand-in computer on loopback: a large
// transfer, a peer that ignores credit, a link cut in the middle of a
// transfer and resumed on the next link, and a pipe to a local socket.
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/live_link.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/net/mux/pipe.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::mux;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace asio = boost::asio;
using tamba::proto::Bytes;
using tamba::testing::StandInComputer;

// Must equal what the computer's file service sends. The values repeat every 251 bytes, which does
// not divide the 32768 of a full piece, so a piece in the wrong place shows: byte 32768 is 213,
// not 0.
std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7) % 251); }

using Live = tamba::testing::LiveLink;

struct Received {
  // Holds the payload after a clean end and the error otherwise; the starting value is replaced on
  // each way out of read_all.
  tamba::Result<Bytes, StreamError> end = StreamError{};
  std::vector<std::uint8_t> bytes;
  std::uint64_t largest_window = 0;
};

// Reads a stream to its end, taking every byte at once unless `consume`
// is false (a reader that has stopped taking).
rt::Task<Received> read_all(std::shared_ptr<StreamHandle> h, bool consume) {
  Received out;
  auto opened = co_await h->open_result();
  if (!opened) {
    out.end = std::move(opened).error();
    co_return out;
  }
  for (;;) {
    StreamItem item = co_await h->recv();
    if (auto* b = std::get_if<Bytes>(&item)) {
      out.bytes.insert(out.bytes.end(), b->begin(), b->end());
      // Reporting bytes as consumed is what earns the peer new credit; without it the first window
      // is all it may send.
      if (consume) h->consumed(b->size());
      // The window is shared with the multiplexer, hence the lock. It is released at the end of
      // this branch, before the next co_await, so it is never held while the coroutine is
      // suspended.
      std::lock_guard lk(h->stream()->mu);
      out.largest_window = std::max(out.largest_window, h->stream()->window);
    } else if (auto* e = std::get_if<StreamEnd>(&item)) {
      // An end is clean only if both the text and the code are empty.
      if (e->error.empty() && e->error_code.empty()) {
        out.end = e->payload;
      } else {
        out.end = stream_error_of(*e);
      }
      co_return out;
    }
  }
}

rt::JoinHandle<Received> start_file(Live& live, std::uint32_t id, std::uint64_t size,
                                    bool consume = true) {
  // The wanted size travels as decimal text in the open request. The handle then moves into the
  // reading coroutine, which keeps it alive until the end.
  auto h =
      live.mux->open_stream(id, stream_open_request("file", Bytes::copy(std::to_string(size))));
  EXPECT_TRUE(h.ok());
  return rt::spawn(live.runtime.executor(),
                   read_all(std::make_shared<StreamHandle>(std::move(*h)), consume));
}

void expect_pattern(const std::vector<std::uint8_t>& got, std::uint64_t size) {
  // The length comes first, as the loop indexes up to size. The loop stops at the first wrong byte
  // instead of reporting millions.
  ASSERT_EQ(got.size(), size);
  for (std::uint64_t i = 0; i < size; ++i)
    if (got[i] != pattern(i)) FAIL() << "byte " << i << " differs";
}

TEST(MuxLive, TenMegabytesWithTheWindowAtMostFourMiB) {
  Live live({"--link"});
  const std::uint64_t size = 10'000'000;
  auto reading = start_file(live, 5, size);
  auto got =
      rt::block_on(live.runtime.executor(), rt::timeout(rt::system_clock(), 60s, reading.join()));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->end.ok()) << got->end.error().code << " " << got->end.error().text;
  expect_pattern(got->bytes, size);
  // More than the starting window of 262,144 shows that it grew; 4,194,304 is 4 MiB.
  EXPECT_GT(got->largest_window, 262144u);
  EXPECT_LE(got->largest_window, 4194304u);
}

TEST(MuxLive, PeerIgnoringCreditEndsTheStreamWithTheViolation) {
  Live live({"--link", "--credit-violation"});
  // The reader consumes nothing, so the grant stays at 262,144 and a file of 2,000,000 bytes must
  // run past it.
  auto reading = start_file(live, 7, 2'000'000, false);
  auto got =
      rt::block_on(live.runtime.executor(), rt::timeout(rt::system_clock(), 60s, reading.join()));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->end.ok());
  EXPECT_EQ(got->end.error(), (StreamError{"bad_request", "stream flow control violated"}));
  // Never more buffered than the window allowed.
  EXPECT_LE(got->bytes.size(), 262144u);
  // The computer's own output shows that the violation reached the peer too, not just the local
  // reader.
  EXPECT_EQ(live.computer.until("STREAMEND stream=7"),
            "STREAMEND stream=7 code=bad_request error=stream flow control violated");
  EXPECT_EQ(live.mux->stream_count(), 0u);
}

TEST(MuxLive, TransferCutByALinkLossResumesOnTheNextLink) {
  Live live({"--link", "--cut-after", "1500000"});
  const std::uint64_t size = 4'000'000;
  auto reading = start_file(live, 9, size);
  int links = 1;
  // The same read goes on over each new link. The limit of ten keeps a transfer that makes no
  // progress from reconnecting for ever.
  while (links < 10 && live.link_lost_before(reading)) {
    live.connect();
    ++links;
  }
  auto got =
      rt::block_on(live.runtime.executor(), rt::timeout(rt::system_clock(), 60s, reading.join()));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->end.ok()) << got->end.error().code << " " << got->end.error().text;
  expect_pattern(got->bytes, size);
  // At 1,500,000 bytes a link, two links carry 3,000,000 of the 4,000,000, so a third is needed.
  EXPECT_GE(links, 3);
  EXPECT_FALSE(live.computer.until("CUT").empty());
}

// A local socket piped to the echo service: the bytes come back as sent,
// the socket's end of file ends the sending side, and the echoed end
// closes the socket and the pipe.
TEST(MuxLive, PipeCarriesASocketThroughTheEchoService) {
  Live live({"--link"});
  auto h = live.mux->open_stream(11, stream_open_request("echo", {}));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(rt::block_on(live.runtime.executor(), h->open_result()).ok());

  asio::ip::tcp::acceptor acceptor(live.runtime.executor(),
                                   {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket app(live.runtime.executor());
  // The system completes the connection from the listening queue, so connecting before accept()
  // does not block, even on one thread. Port 0 above lets the system pick a free port.
  app.connect(acceptor.local_endpoint());
  auto pipe = rt::spawn(live.runtime.executor(), mux_pipe(acceptor.accept(), std::move(*h)));

  std::vector<std::uint8_t> sent(300000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i * 3);
  // Writing needs its own thread: 300,000 bytes exceed the first window, and if nobody read the
  // echo, both directions could fill up and the write would block.
  std::thread writer([&] {
    asio::write(app, asio::buffer(sent));
    // Closes only the sending side; the echo can still be read.
    app.shutdown(asio::ip::tcp::socket::shutdown_send);
  });
  std::vector<std::uint8_t> back(sent.size());
  asio::read(app, asio::buffer(back));
  writer.join();
  EXPECT_EQ(back, sent);
  boost::system::error_code ec;
  std::uint8_t more;
  // One read more must give end of file, which shows that no extra byte came back and that the
  // pipe closed its socket.
  EXPECT_EQ(asio::read(app, asio::buffer(&more, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  auto ended =
      rt::block_on(live.runtime.executor(), rt::timeout(rt::system_clock(), 30s, pipe.join()));
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->has_value());
}

}  // namespace
