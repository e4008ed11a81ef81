// The frame codec over a read buffer and a write buffer, without a socket.

#include <gtest/gtest.h>

#include <cstring>

#include "tamba-proto/entry/entry.hpp"
#include "tamba-proto/frame/codec.hpp"
#include "tests/proto-frame/support.hpp"

namespace {

namespace p = tamba::proto;
using namespace frametest;
using Kind = p::FrameError::Kind;

// Builds a read buffer from space-separated hex pairs, so a case can give frame bytes exactly as
// `hex()` prints them back.
p::ReadBuffer buffer_of(std::string_view hex_text) {
  p::ReadBuffer b;
  b.append(unhex(hex_text));
  return b;
}

// Encodes into a fresh vector, so byte 0 of the result is the first header byte. A failed encode
// is reported but does not stop the caller. `r.error()` is read only on failure, because gtest
// evaluates the streamed message only then.
std::vector<uint8_t> frame_of(const v1::Envelope& e) {
  std::vector<uint8_t> out;
  auto r = p::envelope_frame_encode(e, out);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return out;
}

// An Output whose Envelope encodes to exactly `len` bytes (len > 2^21).
v1::Envelope output_envelope_of_len(size_t len) {
  v1::Output o;
  // The 11 bytes are the overhead around the data: two 4-byte varint lengths (Envelope body and
  // Output data) plus 3 bytes for the two tags. A length from 2^21 up to 2^28 - 1 takes four
  // varint bytes, hence the lower bound on `len`. For 16,777,216 the data is 16,777,205 bytes.
  // Setting any other field would add bytes and break the sum.
  o.data = Bytes(std::vector<uint8_t>(len - 11, 0x5A));
  v1::Envelope e;
  e.body.set_output(std::move(o));
  EXPECT_EQ(p::envelope_encoded_len(e), len);
  return e;
}

TEST(FrameCodec, FewerThanFourBytesWaitAndLeaveTheBufferAlone) {
  // The header is four bytes, so each of these holds less than a length. Running out of bytes is
  // not an error: the result is ok with an empty optional, and the caller appends more and calls
  // again.
  for (std::string_view held : {"", "00", "00 00", "00 00 00"}) {
    auto b = buffer_of(held);
    size_t cap = b.capacity();
    auto r = p::envelope_frame_decode(b);
    ASSERT_TRUE(r.ok()) << held;
    EXPECT_FALSE(r->has_value()) << held;
    EXPECT_EQ(hex(b.span()), held);
    EXPECT_EQ(b.capacity(), cap) << held;
  }
}

TEST(FrameCodec, KnownFramesBothWays) {
  struct Case {
    const char* name;
    v1::Envelope envelope;
    const char* frame;
  };
  v1::Envelope get_status;
  get_status.body.set_get_status({});
  v1::Envelope detach;
  detach.stream = 5;
  detach.body.set_detach({});
  v1::Envelope stream_one;
  stream_one.stream = 1;
  // The first four bytes count what follows them. In the first case e2 03 is the varint 482, which
  // is field 60 with wire type 2, and 00 is an empty message: three bytes in all. Stream 0 is left
  // out as a default value, while an empty body that is set is still written. That is why the
  // envelope with neither is a bare zero length, and why a zero length must decode to an envelope
  // instead of counting as "need more".
  const Case cases[] = {
      {"GetStatus on stream 0", get_status, "00 00 00 03 e2 03 00"},
      {"Detach on stream 5", detach, "00 00 00 05 08 05 82 02 00"},
      {"no body, stream 0", v1::Envelope{}, "00 00 00 00"},
      {"no body, stream 1", stream_one, "00 00 00 02 08 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(frame_of(c.envelope)), c.frame) << c.name;
    auto b = buffer_of(c.frame);
    auto r = p::envelope_frame_decode(b);
    ASSERT_TRUE(r.ok() && r->has_value()) << c.name;
    EXPECT_TRUE(**r == c.envelope) << c.name;
    EXPECT_TRUE(b.empty()) << c.name;
  }
  // Only the body is passed in, so the stream starts at 0 whatever envelope the body came from.
  EXPECT_EQ(p::envelope_from_body(get_status.body).stream, 0u);
  EXPECT_TRUE(p::envelope_from_body(detach.body).body.has_detach());
}

TEST(FrameCodec, LengthLimitIsCheckedOnTheFourHeaderBytes) {
  // 01 00 00 00 is 16,777,216, the largest length accepted. With no body bytes yet, the call asks
  // for more but already reserves 16,777,216 + 4 bytes.
  auto at_limit = buffer_of("01 00 00 00");
  auto r = p::envelope_frame_decode(at_limit);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(at_limit.size(), 4u);
  EXPECT_GE(at_limit.capacity(), 16'777'220u) << "room is made for the whole frame";

  auto above = buffer_of("01 00 00 01");
  // The second call must fail in the same way, since the refused header stays at the front of the
  // buffer. A caller that retries makes no progress; this differs from a frame whose body fails to
  // decode, which is removed.
  for (int call = 0; call < 2; ++call) {
    auto bad = p::envelope_frame_decode(above);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), Kind::InvalidData);
    EXPECT_EQ(bad.error().to_string(), "frame too large");
    EXPECT_EQ(hex(above.span()), "01 00 00 01") << "nothing is consumed";
  }
}

TEST(FrameCodec, LargestFrameRoundTripsAndOneByteMoreIsRefused) {
  auto largest = output_envelope_of_len(16'777'216);
  // The leading 0xAA shows that encoding appends to the vector: the header is expected at offset 1
  // and the old byte is counted in the size.
  std::vector<uint8_t> out = {0xAA};
  ASSERT_TRUE(p::envelope_frame_encode(largest, out).ok());
  ASSERT_EQ(out.size(), 1 + 4 + 16'777'216u);
  EXPECT_EQ(hex(std::span(out).subspan(1, 4)), "01 00 00 00");

  p::ReadBuffer b;
  b.append(std::span(out).subspan(1));
  auto r = p::envelope_frame_decode(b);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE(**r == largest);

  auto too_big = output_envelope_of_len(16'777'217);
  // Existing content and a known capacity let the checks tell whether a refused encode touched the
  // vector. The size must be judged before the header is written or room reserved. Encoding
  // reports InvalidInput here, where decoding an oversized length reports InvalidData.
  std::vector<uint8_t> kept = {1, 2, 3};
  kept.reserve(16);
  auto bad = p::envelope_frame_encode(too_big, kept);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(bad.error().to_string(), "frame too large");
  EXPECT_EQ(hex(kept), "01 02 03");
  EXPECT_EQ(kept.capacity(), 16u) << "no room was asked for";
}

// The tag 0a is field 1 with wire type 2, followed by length 1 and the byte 61, while the stream
// number needs a varint. The length header itself is valid, so the codec knows where the bad frame
// ends, drops its 7 bytes and leaves the next frame readable.
TEST(FrameCodec, FrameThatDoesNotDecodeIsConsumed) {
  // stream (tag 1) as a length-delimited field, then a good frame.
  auto b = buffer_of("00 00 00 03 0a 01 61 00 00 00 03 e2 03 00");
  auto bad = p::envelope_frame_decode(b);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Kind::InvalidData);
  ASSERT_TRUE(bad.error().decode_error().has_value());
  EXPECT_NE(bad.error().to_string().find("Envelope.stream: "), std::string::npos)
      << bad.error().to_string();
  // The frame error passes the Protobuf error's text through without a prefix of its own.
  EXPECT_EQ(bad.error().to_string(), bad.error().decode_error()->to_string());
  EXPECT_EQ(hex(b.span()), "00 00 00 03 e2 03 00");
  auto good = p::envelope_frame_decode(b);
  ASSERT_TRUE(good.ok() && good->has_value());
  EXPECT_TRUE((*good)->body.has_get_status());
}

// In the frame, 92 03 is the varint 402, which is field 50 with wire type 2, and 00 is its empty
// content. The decoder must skip the field by its wire type and still keep stream 7, leaving the
// body unset.
TEST(FrameCodec, UnknownBodyTagIsSkipped) {
  // Tag 50 is not a body tag.
  auto b = buffer_of("00 00 00 05 08 07 92 03 00");
  auto r = p::envelope_frame_decode(b);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->stream, 7u);
  EXPECT_TRUE((*r)->body.empty());
}

// Each call takes one frame of 4 + 2 bytes from the front. The two bytes left at the end are part
// of a third header and must stay for the next append.
TEST(FrameCodec, TwoFramesInOneBufferThenMoreIsNeeded) {
  auto b = buffer_of("00 00 00 02 08 01 00 00 00 02 08 02 00 00");
  for (uint32_t want : {1u, 2u}) {
    auto r = p::envelope_frame_decode(b);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->stream, want);
  }
  auto r = p::envelope_frame_decode(b);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(hex(b.span()), "00 00");
}

TEST(FrameCodec, OutputDataPointsIntoTheReceivedBlockAndSliceDecodeOwnsItsCopy) {
  v1::Envelope sent;
  v1::Output o;
  o.seq = 9;
  o.data = Bytes::copy(std::string_view("terminal bytes"));
  sent.body.set_output(o);
  auto frame = frame_of(sent);

  p::ReadBuffer b;
  b.append(frame);
  // Taken before decoding, so the checks below can tell whether the decoded data still lies in
  // this block. The frame is already complete, so the range starts after the 4 header bytes and
  // ends at the frame's last byte.
  const uint8_t* block = b.data();
  auto r = p::envelope_frame_decode(b);
  ASSERT_TRUE(r.ok() && r->has_value());
  const Bytes& data = (*r)->body.output()->data;
  EXPECT_EQ(data.view(), "terminal bytes");
  EXPECT_GE(data.data(), block + 4);
  EXPECT_LE(data.data() + data.size(), block + frame.size());

  auto body = std::span<const uint8_t>(frame).subspan(4);
  auto copy = p::decode_envelope_slice(body);
  ASSERT_TRUE(copy.ok());
  const Bytes& owned = copy->body.output()->data;
  EXPECT_EQ(owned, data);
  // The slice decoder gets a plain span with no owner to share, so its result has to stay valid
  // after the input is gone.
  bool inside = owned.data() >= body.data() && owned.data() < body.data() + body.size();
  EXPECT_FALSE(inside) << "the slice decode copies out of its input";
}

TEST(FrameCodec, SplitFramesSurviveTheBufferGrowing) {
  RandomEnvelopes rnd(7);
  // A small starting capacity forces the buffer to grow while envelopes decoded earlier are still
  // held in `got`.
  p::ReadBuffer b(64);
  std::vector<v1::Envelope> sent, got;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(rnd.envelope());
    auto frame = frame_of(sent.back());
    // Half now, half later: the buffer reserves and moves held bytes while
    // earlier frames' views are still alive.
    size_t half = frame.size() / 2;
    b.append(std::span(frame).first(half));
    // At this point the buffer holds the rest of the previous frame and the first half of the
    // current one, so the loop yields the previous envelope and then asks for more. On the first
    // pass it yields nothing.
    for (;;) {
      auto r = p::envelope_frame_decode(b);
      ASSERT_TRUE(r.ok());
      if (!r->has_value()) break;
      got.push_back(std::move(**r));
    }
    b.append(std::span(frame).subspan(half));
  }
  // The second half of the last frame was appended after the last decode in the loop above, so one
  // envelope is still waiting here.
  for (;;) {
    auto r = p::envelope_frame_decode(b);
    ASSERT_TRUE(r.ok());
    if (!r->has_value()) break;
    got.push_back(std::move(**r));
  }
  ASSERT_EQ(got.size(), sent.size());
  // Comparing only after all the growth would expose a view whose block was moved or released.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << i;
}

TEST(FrameCodec, FrameIsBigEndianLengthThenTheByteSliceEncoding) {
  RandomEnvelopes rnd(2024);
  for (int i = 0; i < 500; ++i) {
    auto e = rnd.envelope();
    auto slice = p::encode_envelope(e);
    ASSERT_EQ(slice.size(), p::envelope_encoded_len(e));
    auto frame = frame_of(e);
    size_t n = slice.size();
    // The length goes most significant byte first: 258 bytes would give 00 00 01 02. It counts the
    // encoding alone, without these four bytes.
    std::vector<uint8_t> want = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    want.insert(want.end(), slice.begin(), slice.end());
    ASSERT_EQ(hex(frame), hex(want)) << i;

    p::ReadBuffer b;
    b.append(frame);
    auto r = p::envelope_frame_decode(b);
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
    EXPECT_TRUE(**r == e) << i;
    auto back = p::decode_envelope_slice(slice);
    ASSERT_TRUE(back.ok()) << i;
    EXPECT_TRUE(*back == e) << i;

    // The buffer writers append the same bytes behind what is there.
    std::vector<uint8_t> raw = {0xAB}, checked = {0xAB};
    p::envelope_encode_raw(e, raw);
    ASSERT_TRUE(p::encode_envelope_buf(e, checked).ok()) << i;
    // Cuts `want` back to the one byte already in both vectors; these writers add no length
    // header, so the plain encoding follows directly.
    want.assign(1, 0xAB);
    want.insert(want.end(), slice.begin(), slice.end());
    ASSERT_EQ(hex(raw), hex(want)) << i;
    ASSERT_EQ(hex(checked), hex(want)) << i;
  }
}

TEST(FrameCodec, EncodeErrorText) {
  // The first value is the number of bytes required and the second the number remaining, as the
  // text shows.
  p::EncodeError e{10, 3};
  EXPECT_EQ(e.to_string(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 10, "
            "remaining: 3)");
}

}  // namespace
