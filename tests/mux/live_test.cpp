// Streams over live links to the stand-in computer on loopback: a large
// transfer, a peer that ignores credit, a link cut in the middle of a
// transfer and resumed on the next link, and a pipe to a local socket.
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/computer.hpp"
#include "tamba-core/link/receive.hpp"
#include "tamba-core/mux/pipe.hpp"
#include "tamba-core/rt/rt.hpp"

namespace {

using namespace tamba::core;
using namespace std::chrono_literals;
namespace rt = tamba::rt;
namespace asio = boost::asio;
using tamba::proto::Bytes;
using tamba::testing::StandInComputer;

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7) % 251); }

// The client actor's part: a link at a time to one stand-in, its stream
// messages dispatched to the multiplexer, Resume sent on every new link
// and the peer's applied.
struct Live {
  rt::Runtime runtime{2};
  StandInComputer computer;
  std::shared_ptr<Mux> mux = Mux::create(rt::system_clock());
  LinkSenders senders;
  rt::JoinHandle<void> task;
  rt::Sender<std::uint64_t> downs_tx;
  rt::Receiver<std::uint64_t> downs;
  std::uint64_t epoch = 0;

  explicit Live(std::vector<std::string> args) : computer(std::move(args)) {
    auto [tx, rx] = rt::unbounded_channel<std::uint64_t>();
    downs_tx = std::move(tx);
    downs = std::move(rx);
    connect();
  }
  // Closing the main input ends the link the ordinary way: every task of
  // it has ended before the runtime goes.
  ~Live() {
    senders = {};
    try {
      (void)rt::block_on(runtime.executor(), rt::timeout(rt::system_clock(), 10s, task.join()));
    } catch (...) {
    }
    task.abort();
  }

  void connect() {
    auto out = rt::block_on(runtime.executor(), computer.connect());
    if (!out.ok()) throw std::runtime_error(out.error().text());
    auto [tx, inputs] = link_inputs_new();
    senders = std::move(tx);
    ++epoch;
    mux->set_link({senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
                  epoch, epoch);
    std::weak_ptr<Mux> weak = mux;
    auto downs_to = downs_tx;
    LinkTaskArgs a{LinkId{"desk", epoch},
                   std::move(out->channel),
                   std::move(inputs),
                   senders.main.downgrade(),
                   [weak, downs_to](LinkEvent e) {
                     auto m = weak.lock();
                     if (!m) return;
                     if (auto* down = std::get_if<LinkDown>(&e)) {
                       m->suspend_all();
                       downs_to.send(down->epoch);
                     } else if (auto* msg = std::get_if<PeerMessage>(&e)) {
                       const Envelope& env = msg->envelope;
                       if (env.stream == 0) {
                         if (const auto* r = env.body.resume()) m->resume_apply(*r);
                       } else {
                         m->dispatch(env.stream, env);
                       }
                     }
                   },
                   &rt::system_clock()};
    task = rt::spawn(runtime.executor(), client_link_pace_task(std::move(a)));
    Envelope resume;
    resume.body.set_resume(mux->resume_build());
    EXPECT_EQ(senders.main.try_send(std::move(resume)), rt::TrySend::sent);
  }

  // Waits until a link goes down (true) or `task` ends (false).
  template <class T>
  bool link_lost_before(const rt::JoinHandle<T>& task) {
    auto which = rt::block_on(
        runtime.executor(),
        [](rt::Receiver<std::uint64_t>& d, const rt::JoinHandle<T>& t) -> rt::Task<std::size_t> {
          co_return co_await rt::select(d, t);
        }(downs, task));
    return which == 0 && downs.try_recv().has_value();
  }
};

struct Received {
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
      if (consume) h->consumed(b->size());
      std::lock_guard lk(h->stream()->mu);
      out.largest_window = std::max(out.largest_window, h->stream()->window);
    } else if (auto* e = std::get_if<StreamEnd>(&item)) {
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
  auto h =
      live.mux->open_stream(id, stream_open_request("file", Bytes::copy(std::to_string(size))));
  EXPECT_TRUE(h.ok());
  return rt::spawn(live.runtime.executor(),
                   read_all(std::make_shared<StreamHandle>(std::move(*h)), consume));
}

void expect_pattern(const std::vector<std::uint8_t>& got, std::uint64_t size) {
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
  EXPECT_GT(got->largest_window, 262144u);
  EXPECT_LE(got->largest_window, 4194304u);
}

TEST(MuxLive, PeerIgnoringCreditEndsTheStreamWithTheViolation) {
  Live live({"--link", "--credit-violation"});
  auto reading = start_file(live, 7, 2'000'000, false);
  auto got =
      rt::block_on(live.runtime.executor(), rt::timeout(rt::system_clock(), 60s, reading.join()));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->end.ok());
  EXPECT_EQ(got->end.error(), (StreamError{"bad_request", "stream flow control violated"}));
  // Never more buffered than the window allowed.
  EXPECT_LE(got->bytes.size(), 262144u);
  EXPECT_EQ(live.computer.until("STREAMEND stream=7"),
            "STREAMEND stream=7 code=bad_request error=stream flow control violated");
  EXPECT_EQ(live.mux->stream_count(), 0u);
}

TEST(MuxLive, TransferCutByALinkLossResumesOnTheNextLink) {
  Live live({"--link", "--cut-after", "1500000"});
  const std::uint64_t size = 4'000'000;
  auto reading = start_file(live, 9, size);
  int links = 1;
  while (links < 10 && live.link_lost_before(reading)) {
    live.connect();
    ++links;
  }
  auto got =
      rt::block_on(live.runtime.executor(), rt::timeout(rt::system_clock(), 60s, reading.join()));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->end.ok()) << got->end.error().code << " " << got->end.error().text;
  expect_pattern(got->bytes, size);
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
  app.connect(acceptor.local_endpoint());
  auto pipe = rt::spawn(live.runtime.executor(), mux_pipe(acceptor.accept(), std::move(*h)));

  std::vector<std::uint8_t> sent(300000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i * 3);
  std::thread writer([&] {
    asio::write(app, asio::buffer(sent));
    app.shutdown(asio::ip::tcp::socket::shutdown_send);
  });
  std::vector<std::uint8_t> back(sent.size());
  asio::read(app, asio::buffer(back));
  writer.join();
  EXPECT_EQ(back, sent);
  boost::system::error_code ec;
  std::uint8_t more;
  EXPECT_EQ(asio::read(app, asio::buffer(&more, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  auto ended =
      rt::block_on(live.runtime.executor(), rt::timeout(rt::system_clock(), 30s, pipe.join()));
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->has_value());
}

}  // namespace
