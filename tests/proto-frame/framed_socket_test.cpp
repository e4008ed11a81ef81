// The framed reader and writer over a Unix socket pair, the test writing
// chosen chunks to the other end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "tamba-proto/frame/framed.hpp"
#include "tests/proto-frame/support.hpp"

namespace {

namespace p = tamba::proto;
namespace asio = boost::asio;
using namespace frametest;
using Socket = asio::local::stream_protocol::socket;
using Kind = p::FrameError::Kind;

using Chunk = std::vector<uint8_t>;

// What one reader delivered until its end. It is filled by `collect` and is complete only once
// `io.run()` has returned.
struct Got {
  std::vector<v1::Envelope> envelopes;
  // Holds the latest error; a later one would overwrite it.
  std::optional<p::FrameError> error;
  // True when one more read after the end again reports the end, without an error or an envelope.
  bool stayed_ended = false;
};

// Rethrowing in the completion handler carries a coroutine's exception out of `io.run()` and into
// the test, where gtest reports it as a failure.
void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Writes each chunk with a pause after it, then ends this side when asked.
asio::awaitable<void> script(Socket& peer, std::vector<Chunk> chunks, bool close) {
  // The chunks are a by-value parameter and so live in the coroutine frame, which keeps the memory
  // behind each pending write valid. The socket is a reference and must outlive the coroutine.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (auto& c : chunks) {
    co_await asio::async_write(peer, asio::buffer(c), asio::use_awaitable);
    // The pause gives the reader a turn on this chunk before the next one is written, so chunk
    // boundaries tend to reach it as separate reads.
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Shutting down the send side gives the reader an end of stream after the bytes already written.
  // Without it, a reader waiting for more would keep `io.run()` from returning.
  if (close) peer.shutdown(Socket::shutdown_send);
}

// Reads on after an error instead of stopping, so it depends on the reader reporting the end after
// its first failure. A reader that repeated the error would keep this loop running forever.
asio::awaitable<void> collect(p::FramedReader<Socket>& reader, Got& got) {
  for (;;) {
    auto r = co_await reader.next();
    if (!r) {
      got.error = r.error();
      continue;
    }
    if (!r->has_value()) break;
    got.envelopes.push_back(std::move(**r));
  }
  auto again = co_await reader.next();
  got.stayed_ended = again.ok() && !again->has_value();
}

// Runs writer and reader as two coroutines on one thread, so they need no locking. Both must be in
// progress together: a chunk larger than the socket's buffer can only be written while the other
// side drains it. The `io_context` is declared first so that it is destroyed after the sockets and
// the reader, and `run()` returns once both coroutines are done.
Got read_script(std::vector<Chunk> chunks, bool close = true) {
  asio::io_context io;
  Socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  p::FramedReader<Socket> reader(ours);
  Got got;
  spawn(io, script(peer, std::move(chunks), close));
  spawn(io, collect(reader, got));
  io.run();
  return got;
}

Chunk frame(const v1::Envelope& e) {
  Chunk out;
  EXPECT_TRUE(p::envelope_frame_encode(e, out).ok());
  return out;
}

// The ping value depends on the stream, so two envelopes differ in body as well as in number:
// stream 300 carries 900.
v1::Envelope on_stream(uint32_t stream) {
  v1::Envelope e;
  e.stream = stream;
  e.body.set_ping({stream * 3});
  return e;
}

TEST(FramedSocket, FrameArrivingOneByteAtATime) {
  std::vector<Chunk> chunks;
  // Stream 300 needs a two-byte varint (ac 02), so the splits fall inside the length header,
  // inside a field and between fields. The reader has to keep partial frames between reads.
  for (uint8_t b : frame(on_stream(300))) chunks.push_back({b});
  auto got = read_script(chunks);
  ASSERT_EQ(got.envelopes.size(), 1u);
  EXPECT_TRUE(got.envelopes[0] == on_stream(300));
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.stayed_ended);
}

// A single read may bring in both frames, so the second `next()` must look at bytes already held
// before it waits on the socket.
TEST(FramedSocket, TwoFramesInOneWrite) {
  Chunk both = frame(on_stream(1));
  Chunk second = frame(on_stream(2));
  both.insert(both.end(), second.begin(), second.end());
  auto got = read_script({both});
  ASSERT_EQ(got.envelopes.size(), 2u);
  EXPECT_EQ(got.envelopes[0].stream, 1u);
  EXPECT_EQ(got.envelopes[1].stream, 2u);
  EXPECT_FALSE(got.error);
}

TEST(FramedSocket, LargestFrameIsReadWhole) {
  v1::Output o;
  // The same 11 bytes of overhead as for any Output envelope of this size with no other field set:
  // 16,777,205 data bytes make an envelope exactly at the limit.
  o.data = Bytes(std::vector<uint8_t>(16'777'216 - 11, 0x42));
  v1::Envelope big;
  big.body.set_output(std::move(o));
  ASSERT_EQ(p::envelope_encoded_len(big), 16'777'216u);
  // The small frame behind the large one shows that reading continues at the right byte
  // afterwards.
  auto got = read_script({frame(big), frame(on_stream(4))});
  ASSERT_EQ(got.envelopes.size(), 2u);
  EXPECT_TRUE(got.envelopes[0] == big);
  EXPECT_EQ(got.envelopes[1].stream, 4u);
  EXPECT_FALSE(got.error);
}

TEST(FramedSocket, LengthAboveTheLimitFailsOnItsHeaderAlone) {
  // The peer stays open: the error may not wait for the rest of the frame.
  auto got = read_script({unhex("01 00 00 01")}, /*close=*/false);
  EXPECT_TRUE(got.envelopes.empty());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), Kind::InvalidData);
  EXPECT_EQ(got.error->to_string(), "frame too large");
  EXPECT_TRUE(got.stayed_ended);
}

TEST(FramedSocket, EndOfStream) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    size_t envelopes;
    bool bytes_remaining;
  };
  // An end of stream is clean only when no undecoded bytes are held. Two bytes of a header, or a
  // header announcing 5 bytes with 1 present, give one error of kind Other, and the read after it
  // reports the end. Frames completed before the cut are still delivered, as in the third case.
  const Case cases[] = {
      {"nothing sent", {}, 0, false},
      {"at a frame boundary", {frame(on_stream(1)), frame(on_stream(2))}, 2, false},
      {"inside the length", {frame(on_stream(1)), unhex("00 00")}, 1, true},
      {"inside the body", {unhex("00 00 00 05 08")}, 0, true},
  };
  for (const auto& c : cases) {
    auto got = read_script(c.chunks);
    EXPECT_EQ(got.envelopes.size(), c.envelopes) << c.name;
    EXPECT_TRUE(got.stayed_ended) << c.name;
    if (c.bytes_remaining) {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_EQ(got.error->kind(), Kind::Other) << c.name;
      EXPECT_EQ(got.error->to_string(), "bytes remaining on stream") << c.name;
    } else {
      // The message is evaluated only if the check fails, and then `got.error` holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(got.error) << c.name << ": " << got.error->to_string();
    }
  }
}

TEST(FramedSocket, FirstErrorEndsTheStream) {
  // A frame whose stream field has the wrong wire type, then a good one.
  Chunk bad = unhex("00 00 00 03 0a 01 61");
  // The bad frame is well delimited, so its end is known, yet the reader delivers nothing after
  // it: the envelope for stream 2 must not show up.
  auto got = read_script({frame(on_stream(1)), bad, frame(on_stream(2))});
  ASSERT_EQ(got.envelopes.size(), 1u);
  EXPECT_EQ(got.envelopes[0].stream, 1u);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), Kind::InvalidData);
  EXPECT_TRUE(got.error->decode_error().has_value());
  EXPECT_TRUE(got.stayed_ended);
}

TEST(FramedSocket, WriterHoldsFramesUntilEightKilobytesWait) {
  asio::io_context io;
  Socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  p::FramedWriter<Socket> writer(ours);
  p::FramedReader<Socket> reader(peer);
  std::vector<v1::Envelope> sent;
  std::vector<size_t> buffered;
  Got got;
  std::optional<p::FrameError> refused;
  size_t after_refusal = 0;
  // The captures live in this closure object and not in the coroutine frame. The lambda therefore
  // has to be a named local that outlives `io.run()`; calling a temporary would leave the
  // coroutine with dangling references.
  auto write = [&]() -> asio::awaitable<void> {
    for (uint32_t i = 1; i <= 12; ++i) {
      v1::Envelope e;
      e.stream = i;
      v1::Input in;
      in.data = Bytes(std::vector<uint8_t>(1000, uint8_t(i)));
      e.body.set_input(std::move(in));
      // Copied before `feed` takes the envelope by move, since the comparison at the end needs it.
      sent.push_back(e);
      auto r = co_await writer.feed(std::move(e));
      // gtest's ASSERT macros use a plain `return`, which a coroutine does not allow. Throwing
      // ends the coroutine and reaches the test through `spawn`.
      if (!r) throw std::runtime_error(r.error().to_string());
      buffered.push_back(writer.buffered());
    }
    v1::Output huge;
    // The data alone is one byte above the limit, so the envelope is too large whatever its
    // overhead.
    huge.data = Bytes(std::vector<uint8_t>(16'777'217, 0));
    v1::Envelope too_big;
    too_big.body.set_output(std::move(huge));
    auto r = co_await writer.send(std::move(too_big));
    if (!r) refused = r.error();
    // Three frames of 1013 bytes were waiting before the refusal. The same 3039 afterwards means
    // the failed send neither added bytes nor wrote out the waiting ones.
    after_refusal = writer.buffered();
    // Writes the last three frames; they must go out before the shutdown below, which lets
    // `collect` see a clean end.
    auto flushed = co_await writer.flush();
    if (!flushed) throw std::runtime_error(flushed.error().to_string());
    ours.shutdown(Socket::shutdown_send);
  };
  spawn(io, write());
  spawn(io, collect(reader, got));
  io.run();

  // Each frame is 4 + 1009 bytes: eight stay below 8,192, the ninth passes
  // it, and the tenth is added only after those nine were written out.
  const std::vector<size_t> want = {1013, 2026, 3039, 4052, 5065, 6078,
                                    7091, 8104, 9117, 1013, 2026, 3039};
  EXPECT_EQ(buffered, want);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), Kind::InvalidInput);
  EXPECT_EQ(refused->to_string(), "frame too large");
  EXPECT_EQ(after_refusal, 3039u) << "nothing of the refused frame is written";
  ASSERT_EQ(got.envelopes.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got.envelopes[i] == sent[i]) << i;
  EXPECT_FALSE(got.error);
}

}  // namespace
