// The multiplexer against scripted peer messages: credit and its growth,
// the flow-control violations, ending and release, link loss and resume,
// and the gone list.
#include <algorithm>
#include <thread>

#include "mux/fixture.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::mux;
using namespace tamba::testing;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;

const StreamError kViolated{"bad_request", "stream flow control violated"};

TEST(Mux, OpenAnnouncesTheUsualWindow) {
  MuxFixture f;
  auto h = f.open(3, "fs.write");
  auto sent = f.control();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].stream, 3u);
  ASSERT_NE(sent[0].body.open(), nullptr);
  EXPECT_EQ(sent[0].body.open()->window, 262144u);
  EXPECT_EQ(sent[0].body.open()->service, "fs.write");
  EXPECT_FALSE(f.mux->open_stream(0, stream_open_request("fs.read", {})).ok());
  EXPECT_FALSE(f.mux->open_stream(3, stream_open_request("fs.read", {})).ok());

  f.accept(3, 1000, bytes_of(4, 1));
  auto payload = f.run(h.open_result());
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->size(), 4u);
  // A second accept changes nothing.
  f.accept(3, 5000);
  EXPECT_EQ(f.mux->find(3)->send_limit, 1000u);
  EXPECT_TRUE(f.control().empty());
}

// Each bad piece ends the stream with the violation pair, towards the peer
// and the reader, and the stream is forgotten.
TEST(Mux, FlowControlViolations) {
  struct Case {
    const char* name;
    std::uint64_t before;  // bytes received first
    std::uint64_t offset;
    std::size_t size;
    bool fin;
    bool violates;
  };
  // The grant is the window, 262,144.
  const Case cases[] = {
      {"32768 bytes", 40000, 40000, 32768, false, false},
      {"32769 bytes", 40000, 40000, 32769, false, true},
      {"gap", 40000, 40001, 10, false, true},
      {"end at grant", 261144, 261144, 1000, false, false},
      {"end past grant", 261144, 261144, 1001, false, true},
      {"duplicate", 40000, 0, 100, false, false},
      {"overlap", 40000, 39000, 2000, false, false},
      {"fin before received", 40000, 0, 100, true, true},
      {"fin at received", 40000, 30000, 10000, true, false},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxFixture f;
    auto h = f.accepted(id);
    for (std::uint64_t at = 0; at < c.before;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(32768, c.before - at));
      f.piece(id, at, bytes_of(n));
      at += n;
    }
    f.control();
    f.piece(id, c.offset, bytes_of(c.size), c.fin);
    auto sent = f.control();
    const StreamEnd* end = end_in(sent);
    if (c.violates) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(error_of(*end), kViolated);
      EXPECT_TRUE(end->payload.empty());
      EXPECT_EQ(f.mux->find(id), nullptr);
      EXPECT_EQ(f.mux->gone_count(), 1u);
      auto result = f.run(h.result());
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kViolated);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_NE(f.mux->find(id), nullptr);
    }
    ++id;
  }
}

TEST(Mux, OverlappingPiecesDeliverOnlyTheirNewBytes) {
  MuxFixture f;
  auto h = f.accepted(1);
  std::vector<std::uint8_t> all(300);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  auto part = [&](std::size_t at, std::size_t n) {
    return Bytes(std::vector<std::uint8_t>(all.begin() + at, all.begin() + at + n));
  };
  f.piece(1, 0, part(0, 100));
  f.piece(1, 50, part(50, 150));  // 100 new bytes
  f.piece(1, 20, part(20, 80));   // nothing new
  f.piece(1, 200, part(200, 100), true);
  std::vector<std::uint8_t> got;
  for (;;) {
    auto item = f.run(h.recv());
    if (auto* b = std::get_if<Bytes>(&item)) {
      got.insert(got.end(), b->begin(), b->end());
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<StreamFin>(item));
    break;
  }
  EXPECT_EQ(got, all);
  // The FIN is answered at once with its credit; a second FIN is not.
  auto sent = f.control();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].body.stream_credit(), nullptr);
  EXPECT_TRUE(sent[0].body.stream_credit()->fin);
  EXPECT_EQ(sent[0].body.stream_credit()->received, 300u);
  f.piece(1, 300, {}, true);
  EXPECT_TRUE(f.control().empty());
}

TEST(Mux, WritesWaitForCreditAndMarkTheBlockedPiece) {
  MuxFixture f;
  auto h = f.accepted(1, 40000);
  auto writing = rt::spawn(f.runtime.executor(), h.write(bytes_of(100000)));
  auto pieces = [&] {
    std::vector<StreamData> out;
    for (int i = 0; i < 200 && out.empty(); ++i) {
      for (auto& e : f.data()) out.push_back(*e.body.stream_data());
      if (out.empty()) std::this_thread::sleep_for(5ms);
    }
    return out;
  };
  auto first = pieces();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].data.size(), 32768u);
  EXPECT_FALSE(first[0].blocked);
  EXPECT_EQ(first[1].offset, 32768u);
  EXPECT_EQ(first[1].data.size(), 40000u - 32768u);
  EXPECT_TRUE(first[1].blocked);  // exactly the credit
  EXPECT_FALSE(writing.is_finished());

  f.credit(1, 200000, 40000);
  auto rest = pieces();
  std::uint64_t at = 40000;
  for (const auto& p : rest) {
    EXPECT_EQ(p.offset, at);
    EXPECT_LE(p.data.size(), 32768u);
    at += p.data.size();
  }
  EXPECT_EQ(at, 100000u);
  EXPECT_TRUE(f.run(writing.join()).ok());
  // Acknowledged pieces leave the retained queue.
  EXPECT_EQ(f.mux->find(1)->retained.size(), rest.size());
}

// The reader grants credit each quarter window; the window doubles while
// the peer is blocked and the reader keeps up, never past 4 MiB.
TEST(Mux, WindowGrowsWhileThePeerIsBlockedUpToFourMiB) {
  // The peer sends up to its limit, and sees the credits the reader gave
  // on the way only once it is blocked (they were in flight).
  MuxFixture f;
  auto h = f.accepted(1);
  std::uint64_t limit = 262144, sent = 0, largest = 0;
  const std::uint64_t total = 10'000'000;
  while (sent < total) {
    std::uint64_t granted = limit;
    while (sent < limit && sent < total) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>({32768, limit - sent, total - sent}));
      f.piece(1, sent, bytes_of(n), false, sent + n == limit);
      sent += n;
      auto item = f.run(h.recv());
      ASSERT_EQ(std::get<Bytes>(item).size(), n);
      h.consumed(n);
      for (auto& e : f.control()) {
        const auto* c = e.body.stream_credit();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->received, sent);
        EXPECT_LE(c->limit - sent, 4194304u);
        granted = std::max(granted, c->limit);
      }
      largest = std::max(largest, f.mux->find(1)->window);
    }
    ASSERT_GT(granted, limit) << "stalled at " << sent;
    limit = granted;
  }
  EXPECT_EQ(largest, 4194304u);
}

TEST(Mux, BufferedDataNeverGrowsPastTheWindow) {
  // A peer that ignores credit while the reader takes nothing.
  MuxFixture f;
  auto h = f.accepted(1);
  std::uint64_t at = 0;
  while (f.mux->find(1)) {
    f.piece(1, at, bytes_of(32768));
    at += 32768;
    ASSERT_LE(at, 262144u + 32768u);
  }
  EXPECT_EQ(at, 262144u + 32768u);
  auto sent = f.control();
  ASSERT_NE(end_in(sent), nullptr);
  EXPECT_EQ(error_of(*end_in(sent)), kViolated);
}

TEST(Mux, CloseWaitsUntilEverythingIsAcknowledged) {
  MuxFixture f;
  auto h = f.accepted(1);
  ASSERT_TRUE(f.run(h.write(bytes_of(1000))).ok());
  h.close(StreamEnd{});
  auto data = f.data();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_TRUE(data[1].body.stream_data()->fin);
  EXPECT_EQ(data[1].body.stream_data()->offset, 1000u);
  EXPECT_FALSE(has_end(f.control()));
  f.credit(1, 262144, 1000);  // the data, not yet the FIN
  EXPECT_FALSE(has_end(f.control()));
  f.credit(1, 262144, 1000, true);
  auto ended = f.control();
  const StreamEnd* end = end_in(ended);
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->error.empty() && end->error_code.empty());
  // Writing after the end fails with it; released, the stream is forgotten.
  EXPECT_FALSE(f.run(h.write(bytes_of(1))).ok());
  h.release();
  EXPECT_EQ(f.mux->stream_count(), 0u);
  EXPECT_TRUE(f.control().empty());
}

TEST(Mux, DroppingAHandleCancelsItsStream) {
  MuxFixture f;
  { auto h = f.accepted(1); }
  auto sent = f.control();
  const StreamEnd* end = end_in(sent);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(error_of(*end), (StreamError{"cancelled", "closed"}));
  EXPECT_EQ(f.mux->stream_count(), 0u);
  // Messages for a forgotten stream are dropped.
  f.piece(1, 0, bytes_of(10));
  EXPECT_TRUE(f.control().empty());
}

// With a keeper of the table, a dropped handle is reported and the keeper
// forgets the stream; a report nobody took leaves it to the releasing side.
TEST(Mux, ADroppedHandleIsReportedToTheKeeperOfTheTable) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken);
    MuxFixture f;
    std::vector<std::uint32_t> reported;
    f.mux->set_release_report([&](std::uint32_t id) {
      reported.push_back(id);
      return taken;
    });
    { auto h = f.accepted(4); }
    EXPECT_EQ(reported, std::vector<std::uint32_t>{4});
    ASSERT_NE(end_in(f.control()), nullptr);  // cancelled at once either way
    EXPECT_EQ(f.mux->stream_count(), taken ? 1u : 0u);
    f.mux->forget_if_done(4);
    EXPECT_EQ(f.mux->stream_count(), 0u);
  }
}

TEST(Mux, PeerEndReachesTheReaderOnce) {
  MuxFixture f;
  auto h = f.accepted(1);
  f.piece(1, 0, bytes_of(10));
  StreamEnd done;
  done.payload = bytes_of(3, 9);
  f.end(1, done);
  f.end(1, stream_violated());  // ignored
  auto result = f.run(h.result());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->size(), 3u);
  h.release();
  EXPECT_EQ(f.mux->stream_count(), 0u);
}

// The pairs local readers see, each in its situation.
TEST(Mux, StreamErrorPairs) {
  EXPECT_EQ(stream_error_of(stream_link_closed()),
            (StreamError{"disconnected", "the link closed"}));
  EXPECT_EQ(stream_error_of(stream_peer_forgot()),
            (StreamError{"disconnected", "the other side no longer has it"}));
  EXPECT_EQ(stream_error_of(stream_violated()), kViolated);
  EXPECT_EQ(stream_error_of(stream_cancelled()), (StreamError{"cancelled", "closed"}));
  EXPECT_EQ(stream_error_of(stream_io("Broken pipe")), (StreamError{"io", "Broken pipe"}));

  // A reader whose channel closes without an end item sees the link closed.
  MuxFixture f;
  auto h = f.accepted(1);
  f.mux->forget(1);
  auto item = f.run(h.recv());
  EXPECT_EQ(stream_error_of(std::get<StreamEnd>(item)), stream_error_of(stream_link_closed()));
  EXPECT_EQ(f.mux->resume_build().gone.at(0).end->error_code, "cancelled");
}

TEST(Mux, ResumeSendsAgainFromThePeersReceived) {
  MuxFixture f;
  auto h = f.accepted(1, 1'000'000);
  ASSERT_TRUE(f.run(h.write(bytes_of(70000))).ok());
  f.data();
  f.detach();
  // Written while suspended: only retained.
  ASSERT_TRUE(f.run(h.write(bytes_of(30000))).ok());
  ASSERT_TRUE(h.finish().ok());
  f.piece(1, 0, bytes_of(5000));  // a late piece of the old link still counts
  f.attach();
  EXPECT_TRUE(f.data().empty());

  Resume mine = f.mux->resume_build();
  ASSERT_EQ(mine.streams.size(), 1u);
  EXPECT_EQ(mine.streams[0].id, 1u);
  EXPECT_EQ(mine.streams[0].received, 5000u);
  EXPECT_EQ(mine.streams[0].limit, 262144u);
  EXPECT_TRUE(mine.streams[0].opener);
  EXPECT_TRUE(mine.streams[0].accepted);

  Resume peer;
  auto& st = peer.streams.emplace_back();
  st.id = 1;
  st.received = 40000;  // inside the second piece
  st.limit = 1'200'000;
  f.mux->resume_apply(peer);
  auto again = f.data();
  ASSERT_FALSE(again.empty());
  // From the retained piece that holds offset 40,000, in order, then the FIN.
  EXPECT_EQ(again.front().body.stream_data()->offset, 32768u);
  std::uint64_t at = 32768;
  for (std::size_t i = 0; i + 1 < again.size(); ++i) {
    EXPECT_EQ(again[i].body.stream_data()->offset, at);
    at += again[i].body.stream_data()->data.size();
  }
  EXPECT_EQ(at, 100000u);
  EXPECT_TRUE(again.back().body.stream_data()->fin);
  EXPECT_EQ(again.back().body.stream_data()->offset, 100000u);
  auto control = f.control();
  ASSERT_EQ(control.size(), 1u);
  ASSERT_NE(control[0].body.stream_credit(), nullptr);
  EXPECT_EQ(control[0].body.stream_credit()->received, 5000u);
  EXPECT_EQ(f.mux->find(1)->send_limit, 1'200'000u);
}

TEST(Mux, ResumeEndsWhatThePeerForgotAndOpensAgainWhatItNeverSaw) {
  MuxFixture f;
  auto gone_one = f.accepted(1);
  auto unknown = f.accepted(2);
  auto never_accepted = f.open(3);
  f.control();
  f.detach();
  auto opened_offline = f.open(4);  // no link: nothing goes out
  f.attach();
  EXPECT_TRUE(f.control().empty());

  Resume peer;
  auto& g = peer.gone.emplace_back();
  g.id = 1;
  g.end = stream_io("disk full");
  f.mux->resume_apply(peer);

  auto r1 = f.run(gone_one.result());
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), (StreamError{"io", "disk full"}));
  auto r2 = f.run(unknown.result());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), (StreamError{"disconnected", "the other side no longer has it"}));
  std::vector<std::uint32_t> reopened;
  for (auto& e : f.control())
    if (e.body.open()) reopened.push_back(e.stream);
  std::sort(reopened.begin(), reopened.end());
  EXPECT_EQ(reopened, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(f.mux->stream_count(), 2u);
  EXPECT_EQ(f.mux->gone_count(), 2u);
}

TEST(Mux, FailAllEndsEveryStream) {
  MuxFixture f;
  auto a = f.accepted(1);
  auto b = f.open(2);
  f.mux->fail_all(stream_link_closed());
  EXPECT_EQ(f.run(a.result()).error(), (StreamError{"disconnected", "the link closed"}));
  EXPECT_EQ(f.run(b.open_result()).error(), (StreamError{"disconnected", "the link closed"}));
  a.release();
  b.release();
  EXPECT_EQ(f.mux->stream_count(), 0u);
}

TEST(Mux, GoneListExpiresAfterAMinuteAndHoldsFewerThan1025) {
  MuxFixture f;
  for (std::uint32_t id = 1; id <= 3; ++id) f.open(id);  // each released at once
  EXPECT_EQ(f.mux->gone_count(), 3u);
  EXPECT_EQ(f.mux->resume_build().gone.size(), 3u);
  EXPECT_EQ(error_of(*f.mux->resume_build().gone[0].end), (StreamError{"cancelled", "closed"}));
  f.clock.advance(60s);
  f.open(10);
  EXPECT_EQ(f.mux->gone_count(), 4u);  // exactly 60 s old: kept
  f.clock.advance(1ms);
  f.open(11);
  EXPECT_EQ(f.mux->gone_count(), 2u);
  for (std::uint32_t id = 100; id < 100 + 2000; ++id) f.open(id);
  EXPECT_EQ(f.mux->gone_count(), 1024u);
  auto gone = f.mux->resume_build().gone;
  EXPECT_EQ(gone.front().id, 2099u - 1023u);
  EXPECT_EQ(gone.back().id, 2099u);
}

}  // namespace
