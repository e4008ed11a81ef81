// Sealed frames of the secure channel: splitting, limits, totals and
// reassembly, between two channel ends that share keys in memory.
#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "secure/run.hpp"
#include "support/loopback.hpp"
#include "tamba-core/net/secure/channel.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using tamba::proto::Bytes;
using tamba::proto::v1::Envelope;
using tamba::proto::v1::StreamData;

// Frames written are kept; frames to read are queued by the test.
class QueueTransport final : public FrameTransport {
 public:
  std::deque<std::vector<std::uint8_t>> incoming, written;
  boost::asio::awaitable<FrameRead> read_frame() override {
    if (incoming.empty()) co_return std::optional<std::vector<std::uint8_t>>();
    auto f = std::move(incoming.front());
    incoming.pop_front();
    co_return std::optional<std::vector<std::uint8_t>>(std::move(f));
  }
  boost::asio::awaitable<tamba::Result<void>> write_frame(
      std::span<const std::uint8_t> frame) override {
    written.emplace_back(frame.begin(), frame.end());
    co_return tamba::Result<void>();
  }
  tamba::Result<void> close_write() override { return {}; }
};

using tamba::testing::fixed_key;

struct Pair {
  std::shared_ptr<QueueTransport> at_a = std::make_shared<QueueTransport>();
  std::shared_ptr<QueueTransport> at_b = std::make_shared<QueueTransport>();
  SecureChannel a = SecureChannel::make(at_a, {fixed_key(1), fixed_key(2)});
  SecureChannel b = SecureChannel::make(at_b, {fixed_key(2), fixed_key(1)});
};

// An Envelope whose encoding is exactly `size` bytes (size >= 16).
Envelope envelope_of_size(std::size_t size) {
  for (std::size_t len = size; len + 12 > size; --len) {
    for (std::uint32_t stream : {0u, 1u, 200u, 70000u}) {
      Envelope env;
      env.stream = stream;
      StreamData data;
      data.data = Bytes(std::vector<std::uint8_t>(len, static_cast<std::uint8_t>(len)));
      env.body.set_stream_data(std::move(data));
      if (encoded_len(env) == size) return env;
    }
  }
  ADD_FAILURE() << "no envelope of " << size << " bytes";
  return {};
}

std::vector<std::uint8_t> plaintext_of(const std::vector<std::uint8_t>& frame,
                                       std::uint64_t nonce) {
  std::vector<std::uint8_t> plain(frame.size() - noise::kTagLen);
  EXPECT_TRUE(fixed_key(1).open(nonce, {}, frame, plain.data()));
  return plain;
}

// Appends sealed frames to `to`, a list at a time.
auto appender(std::vector<SealedFrame>& to) {
  return [&to](std::vector<SealedFrame> fs) {
    for (auto& f : fs) to.push_back(std::move(f));
  };
}

// Walks `message` in bulk pieces of 16,000 bytes: each part, and the flag
// that more follow.
template <class Each>
void for_each_piece(std::span<const std::uint8_t> message, Each each) {
  for (std::size_t at = 0; at < message.size(); at += 16000) {
    const std::size_t to = std::min(message.size(), at + 16000);
    each(message.subspan(at, to - at), to < message.size() ? FrameFlags::kMore : 0);
  }
}

// Feeds frames to `r` and returns the Envelope they complete.
std::optional<Envelope> receive_all(SecureReceiver& r, const std::vector<SealedFrame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto step = secure_open_frame(r, frames[i]);
    EXPECT_TRUE(step.ok()) << (step.ok() ? "" : step.error().message());
    if (!step.ok()) return std::nullopt;
    if (i + 1 < frames.size()) {
      EXPECT_TRUE(std::holds_alternative<Incomplete>(*step));
    } else if (auto* env = std::get_if<Envelope>(&*step)) {
      return *env;
    }
  }
  return std::nullopt;
}

TEST(SecureFrames, EnvelopeSplitsAtTheFramePayloadLimit) {
  struct Case {
    std::size_t encoded;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {0}},
      {65518, {65518}},
      {65519, {65518, 1}},
      {3 * 65518 + 7, {65518, 65518, 65518, 7}},
      {16777216, {}},  // 257 pieces, the last 4,090 bytes
  };
  for (const Case& c : cases) {
    Pair p;
    Envelope env = c.encoded == 0 ? Envelope{} : envelope_of_size(c.encoded);
    ASSERT_EQ(encoded_len(env), c.encoded);
    auto frames = secure_envelope_frames(p.a.sender, env, true);
    ASSERT_TRUE(frames.ok()) << c.encoded;
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      auto plain = plaintext_of((*frames)[i], i);
      bool last = i + 1 == frames->size();
      EXPECT_EQ(plain[0], last ? 0 : FrameFlags::kMore) << c.encoded << " frame " << i;
      pieces.push_back(plain.size() - 1);
    }
    if (c.encoded == 16777216) {
      EXPECT_EQ(pieces.size(), 257u);
      EXPECT_EQ(pieces.back(), 16777216u - 256u * 65518u);
    } else {
      EXPECT_EQ(pieces, c.pieces) << c.encoded;
    }
    auto got = receive_all(p.b.receiver, *frames);
    ASSERT_TRUE(got.has_value()) << c.encoded;
    EXPECT_EQ(*got, env);
  }
}

TEST(SecureFrames, LimitsOnSending) {
  Pair p;
  auto big = secure_envelope_frames(p.a.sender, envelope_of_size(16777217), true);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "envelope too large");
  EXPECT_EQ(p.a.sender.send_counter(), 0u);  // nothing sealed

  std::vector<std::uint8_t> piece(65517, 7);
  auto ok = secure_bulk_piece_frame(p.a.sender, 3, piece, 0);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].size(), 65535u);
  auto plain = plaintext_of((*ok)[0], 0);
  EXPECT_EQ(plain[0], FrameFlags::kBulk);
  EXPECT_EQ(plain[1], 3);
  piece.push_back(7);
  auto over = secure_bulk_piece_frame(p.a.sender, 3, piece, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "piece too large");
}

TEST(SecureFrames, ReceivedFrameSizeLimit) {
  Pair p;
  // 65,535 bytes: the largest frame, opened.
  auto largest = secure_seal_frame(p.a.sender, FrameFlags::kMore, std::nullopt,
                                   std::vector<std::uint8_t>(65518, 1));
  ASSERT_TRUE(largest.ok());
  ASSERT_EQ(largest->size(), 65535u);
  auto step = secure_open_frame(p.b.receiver, *largest);
  ASSERT_TRUE(step.ok());
  EXPECT_TRUE(std::holds_alternative<Incomplete>(*step));
  EXPECT_EQ(p.b.receiver.recv_counter(), 1u);
  // 65,536 bytes: refused before decryption.
  auto refused = secure_open_frame(p.b.receiver, std::vector<std::uint8_t>(65536, 0));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "frame too large");
  EXPECT_EQ(p.b.receiver.recv_counter(), 1u);
}

TEST(SecureFrames, ReceiveErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plaintext;  // sealed raw under nonce 0
    std::string text;
  };
  const Case cases[] = {
      {"empty plaintext", {}, "empty frame"},
      {"bulk without slot", {FrameFlags::kBulk}, "bulk frame without its slot"},
      {"not an envelope", {0, 0xff, 0xff}, ""},
  };
  for (const Case& c : cases) {
    Pair p;
    std::vector<std::uint8_t> frame(c.plaintext.size() + noise::kTagLen);
    fixed_key(1).seal(0, {}, c.plaintext, frame.data());
    auto step = secure_open_frame(p.b.receiver, frame);
    ASSERT_FALSE(step.ok()) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(step.error().message(), c.text) << c.name;
    }
    // The frame was genuine: its nonce is used and its bytes count.
    EXPECT_EQ(p.b.receiver.recv_counter(), 1u) << c.name;
    EXPECT_EQ(p.b.receiver.received_total(), c.plaintext.empty() ? 0u : frame.size()) << c.name;
  }
  Pair p;
  auto frame = secure_seal_frame(p.a.sender, 0, std::nullopt, {}).value();
  frame[3] ^= 0x10;
  auto tampered = secure_open_frame(p.b.receiver, frame);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message(), "decryption failed");
  // A frame out of order does not open either.
  Pair q;
  (void)secure_seal_frame(q.a.sender, 0, std::nullopt, {});
  auto second = secure_seal_frame(q.a.sender, 0, std::nullopt, {}).value();
  EXPECT_FALSE(secure_open_frame(q.b.receiver, second).ok());
}

// A large frame opens in one pass, its first bytes choosing where its data
// goes before its tag is known: a forged one, wherever it was changed,
// leaves no total, nonce, slot or byte behind, and the genuine frame still
// opens after it and completes its message.
TEST(SecureFrames, AForgedLargeFrameLeavesNothingBehind) {
  const Envelope env = envelope_of_size(9000);
  const std::vector<std::uint8_t> encoded = tamba::proto::encode(env);
  struct Case {
    const char* name;
    bool bulk;
    std::size_t flip;  // offset of the changed ciphertext byte; past the end: the tag's last
  };
  const Case cases[] = {
      {"flags byte", false, 0}, {"flags byte of a bulk piece", true, 0}, {"slot byte", true, 1},
      {"data", false, 4000},    {"data of a bulk piece", true, 4000},    {"tag", true, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const std::span<const std::uint8_t> first(encoded.data(), 5000),
        rest(encoded.data() + 5000, encoded.size() - 5000);
    auto seal = [&](std::span<const std::uint8_t> piece, bool more) {
      const std::uint8_t flags = more ? FrameFlags::kMore : 0;
      return c.bulk ? secure_bulk_piece_frame(p.a.sender, 3, piece, flags).value()[0]
                    : secure_seal_frame(p.a.sender, flags, std::nullopt, piece).value();
    };
    const auto head = seal(first, true), tail = seal(rest, false);
    ASSERT_TRUE(secure_open_frame(p.b.receiver, head).ok());
    const std::uint64_t total = p.b.receiver.received_total();

    auto forged = tail;
    forged[std::min(c.flip, forged.size() - 1)] ^= 0x02;
    auto refused = secure_open_frame(p.b.receiver, forged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "decryption failed");
    EXPECT_EQ(p.b.receiver.received_total(), total);
    EXPECT_EQ(p.b.receiver.recv_counter(), 1u);

    auto step = secure_open_frame(p.b.receiver, tail);
    ASSERT_TRUE(step.ok());
    const auto* got = std::get_if<Envelope>(&*step);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(tamba::proto::encode(*got), encoded);
    EXPECT_EQ(p.b.receiver.received_total(), total + tail.size());
  }
}

TEST(SecureFrames, UncountedFramesLeaveTheTotalsAlone) {
  Pair p;
  std::vector<std::uint8_t> payload(100, 0);
  auto uncounted = secure_seal_frame(p.a.sender, FrameFlags::kUncounted | FrameFlags::kMore,
                                     std::nullopt, payload);
  ASSERT_TRUE(uncounted.ok());
  EXPECT_EQ(p.a.sender.sent_total(), 0u);
  ASSERT_TRUE(secure_open_frame(p.b.receiver, *uncounted).ok());
  EXPECT_EQ(p.b.receiver.received_total(), 0u);

  auto counted = secure_seal_frame(p.a.sender, FrameFlags::kMore, std::nullopt, payload);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(p.a.sender.sent_total(), 117u);
  ASSERT_TRUE(secure_open_frame(p.b.receiver, *counted).ok());
  EXPECT_EQ(p.b.receiver.received_total(), 117u);

  // Whole envelopes: uncounted ones add nothing, counted ones every frame.
  Envelope env = envelope_of_size(70000);
  std::uint64_t nonce = p.a.sender.send_counter();
  auto frames = secure_envelope_frames(p.a.sender, env, false).value();
  EXPECT_EQ(p.a.sender.sent_total(), 117u);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(plaintext_of(frames[0], nonce)[0], FrameFlags::kUncounted | FrameFlags::kMore);
  EXPECT_EQ(plaintext_of(frames[1], nonce + 1)[0], FrameFlags::kUncounted);
  auto counted_env = secure_envelope_frames(p.a.sender, env, true).value();
  EXPECT_EQ(p.a.sender.sent_total(), 117u + counted_env[0].size() + counted_env[1].size());
}

TEST(SecureFrames, SlotsAndPlainMessagesInterleave) {
  Pair p;
  Envelope one = envelope_of_size(100000), two = envelope_of_size(70000),
           plain = envelope_of_size(30);
  auto e1 = tamba::proto::encode(one), e2 = tamba::proto::encode(two);
  auto piece = [](const std::vector<std::uint8_t>& e, std::size_t at, std::size_t n) {
    return std::span<const std::uint8_t>(e).subspan(at, n);
  };
  std::vector<SealedFrame> order;
  auto push = [&](tamba::Result<std::vector<SealedFrame>> r) {
    ASSERT_TRUE(r.ok());
    for (auto& f : *r) order.push_back(std::move(f));
  };
  push(secure_bulk_piece_frame(p.a.sender, 1, piece(e1, 0, 60000), FrameFlags::kMore));
  push(secure_bulk_piece_frame(p.a.sender, 2, piece(e2, 0, 50000), FrameFlags::kMore));
  push(secure_envelope_frames(p.a.sender, plain, true));
  push(secure_bulk_piece_frame(p.a.sender, 2, piece(e2, 50000, 20000), 0));
  push(secure_bulk_piece_frame(p.a.sender, 1, piece(e1, 60000, 40000), 0));

  std::vector<Envelope> got;
  for (auto& f : order) {
    auto step = secure_open_frame(p.b.receiver, f);
    ASSERT_TRUE(step.ok()) << step.error().message();
    if (auto* env = std::get_if<Envelope>(&*step)) got.push_back(*env);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], plain);
  EXPECT_EQ(got[1], two);
  EXPECT_EQ(got[2], one);
}

TEST(SecureFrames, AssemblyLimits) {
  {
    // The default buffer: 16 MiB at most.
    Pair p;
    std::vector<std::uint8_t> piece(65518, 0);
    tamba::Result<ReadStep> last = ReadStep(Incomplete{});
    for (int i = 0; i < 257 && last.ok(); ++i)
      last = secure_open_frame(
          p.b.receiver,
          secure_seal_frame(p.a.sender, FrameFlags::kMore, std::nullopt, piece).value());
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message(), "message too large");
  }
  {
    // Slots together: 32 MiB at most.
    Pair p;
    std::vector<std::uint8_t> piece(65517, 0);
    tamba::Result<ReadStep> last = ReadStep(Incomplete{});
    int frames = 0;
    for (std::uint8_t slot = 0; slot < 3 && last.ok(); ++slot)
      for (int i = 0; i < 250 && last.ok(); ++i, ++frames)
        last = secure_open_frame(
            p.b.receiver,
            secure_bulk_piece_frame(p.a.sender, slot, piece, FrameFlags::kMore).value()[0]);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message(), "too much assembling");
    EXPECT_GT(frames, 500);
  }
}

TEST(SecureFrames, SendEnvelopeWritesEachFrameAsSealed) {
  // Sealing in place gives the very frames of the list form, nonce for nonce.
  for (std::size_t size : {0, 30, 65518, 65519, 200000}) {
    Pair p, q;
    Envelope env = size == 0 ? Envelope{} : envelope_of_size(size);
    auto listed = secure_envelope_frames(q.a.sender, env, false).value();
    ASSERT_TRUE(tamba::testing::run_async(secure_send_envelope(p.a.sender, env, false)).ok());
    ASSERT_EQ(p.at_a->written.size(), listed.size()) << size;
    for (std::size_t i = 0; i < listed.size(); ++i)
      EXPECT_EQ(p.at_a->written[i], listed[i]) << size << " " << i;
    EXPECT_EQ(p.a.sender.send_counter(), listed.size());
    EXPECT_EQ(p.a.sender.sent_total(), 0u);  // uncounted
    auto big = tamba::testing::run_async(
        secure_send_envelope(p.a.sender, envelope_of_size(16777217), true));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message(), "envelope too large");
    EXPECT_EQ(p.a.sender.send_counter(), listed.size());
  }
}

TEST(SecureFrames, DecodedPayloadsOutliveLaterMessages) {
  // Received payloads share the buffer they opened in; a kept one is never
  // overwritten by the messages after it, single frame or several.
  Pair p;
  std::vector<Envelope> sent, kept;
  for (std::size_t size : {40, 40, 100000, 30, 100000, 50}) {
    Envelope env = envelope_of_size(size);
    sent.push_back(env);
    auto got = receive_all(p.b.receiver, secure_envelope_frames(p.a.sender, env, true).value());
    ASSERT_TRUE(got.has_value());
    kept.push_back(std::move(*got));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(kept[i], sent[i]) << i;
  // A message nothing holds on to leaves its buffer for the next one.
  for (int i = 0; i < 3; ++i) {
    auto got = receive_all(p.b.receiver, secure_envelope_frames(p.a.sender, sent[2], true).value());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, sent[2]);
  }
}

TEST(SecureFrames, BulkPayloadsOutliveLaterMessagesAndFreedBuffersServeAgain) {
  // Slot messages open into buffers that are taken again only once nothing
  // decoded from them is held: kept ones stay intact while more go through.
  Pair p;
  std::vector<Envelope> kept, sent;
  for (int i = 0; i < 12; ++i) {
    Envelope env = envelope_of_size(20000 + 3000 * static_cast<std::size_t>(i));
    auto e = tamba::proto::encode(env);
    const std::uint8_t slot = static_cast<std::uint8_t>(i % 2);
    std::optional<Envelope> got;
    for (std::size_t at = 0; at < e.size(); at += 16512) {
      const std::size_t n = std::min<std::size_t>(16512, e.size() - at);
      auto f = secure_bulk_piece_frame(p.a.sender, slot, std::span(e).subspan(at, n),
                                       at + n < e.size() ? FrameFlags::kMore : 0);
      auto step = secure_open_frame(p.b.receiver, f.value()[0]);
      ASSERT_TRUE(step.ok()) << step.error().message();
      if (auto* whole = std::get_if<Envelope>(&*step)) got = std::move(*whole);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, env);
    if (i % 3 == 0) {
      kept.push_back(std::move(*got));
      sent.push_back(env);
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], sent[i]) << i;
}

TEST(SecureFrames, BatchSealsTheFramesOfTheListForms) {
  // Envelopes and pieces sealed into one batch are the frames the list
  // forms give, nonce for nonce, and are written in order in one call.
  Pair p, q;
  const Envelope big = envelope_of_size(140000), small = envelope_of_size(30);
  const std::vector<std::uint8_t> piece(16512, 7);
  std::vector<SealedFrame> want;
  auto push = appender(want);
  push(secure_envelope_frames(q.a.sender, small, true).value());
  push(secure_bulk_piece_frame(q.a.sender, 9, piece, FrameFlags::kMore).value());
  push(secure_envelope_frames(q.a.sender, big, false).value());
  push({secure_seal_frame(q.a.sender, 0, std::nullopt, {}).value()});

  SealedBatch batch;
  ASSERT_TRUE(batch.add_envelope(p.a.sender, small, true).ok());
  ASSERT_TRUE(batch.add_frame(p.a.sender, FrameFlags::kMore | FrameFlags::kBulk, 9, piece).ok());
  ASSERT_TRUE(batch.add_envelope(p.a.sender, big, false).ok());
  ASSERT_TRUE(batch.add_frame(p.a.sender, 0, std::nullopt, {}).ok());
  EXPECT_FALSE(batch.add_envelope(p.a.sender, envelope_of_size(16777217), true).ok());
  EXPECT_FALSE(
      batch.add_frame(p.a.sender, FrameFlags::kBulk, 1, std::vector<std::uint8_t>(65518)).ok());
  EXPECT_EQ(p.a.sender.send_counter(), want.size());
  EXPECT_EQ(p.a.sender.sent_total(), q.a.sender.sent_total());
  ASSERT_TRUE(tamba::testing::run_async(batch.write(p.a.sender.transport())).ok());
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(p.at_a->written.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p.at_a->written[i], want[i]) << i;
  // The emptied batch starts over.
  ASSERT_TRUE(batch.add_envelope(p.a.sender, small, true).ok());
  ASSERT_TRUE(tamba::testing::run_async(batch.write(p.a.sender.transport())).ok());
  EXPECT_EQ(p.at_a->written.back(), secure_envelope_frames(q.a.sender, small, true).value()[0]);
}

TEST(SecureFrames, AnEnvelopeStagedAheadPassesTheStagedBulkPieces) {
  // Staged frames have no nonce yet: an envelope staged ahead goes out
  // before every staged piece, and so does an envelope staged behind or
  // among them, before it; envelopes keep their order, pieces theirs. What
  // was committed stays where it is. Staging counts the bytes, committing
  // takes the nonces; the receiver opens every frame in turn and gets each
  // message whole.
  const Envelope first = envelope_of_size(30), urgent = envelope_of_size(40),
                 other = envelope_of_size(50), whole = envelope_of_size(20000);
  const auto encoded = tamba::proto::encode(whole);
  const std::span<const std::uint8_t> head(encoded.data(), 10000),
      tail(encoded.data() + 10000, encoded.size() - 10000);
  enum class Form { staged, behind_other, among_other, head_committed };
  struct Case {
    const char* name;
    Form form;
    std::vector<const Envelope*> want;
  };
  const std::vector<Case> cases = {
      {"pieces staged", Form::staged, {&first, &urgent, &whole}},
      {"an envelope after the pieces", Form::behind_other, {&first, &other, &urgent, &whole}},
      {"an envelope among the pieces", Form::among_other, {&first, &other, &urgent, &whole}},
      {"the first piece committed", Form::head_committed, {&first, &urgent, &whole}},
  };
  auto piece = [](std::span<const std::uint8_t> bytes) {
    return std::array<noise::ByteSpan, 1>{noise::ByteSpan(bytes)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    SealedBatch batch;
    ASSERT_TRUE(batch.stage_envelope(p.a.sender, first, true).ok());
    ASSERT_TRUE(
        batch.stage_frame_parts(p.a.sender, FrameFlags::kMore | FrameFlags::kBulk, 9, piece(head))
            .ok());
    EXPECT_TRUE(batch.has_bulk());
    if (c.form == Form::head_committed) batch.commit(p.a.sender);
    if (c.form == Form::among_other) {
      ASSERT_TRUE(batch.stage_envelope(p.a.sender, other, true).ok());
    }
    ASSERT_TRUE(batch.stage_frame_parts(p.a.sender, FrameFlags::kBulk, 9, piece(tail)).ok());
    if (c.form == Form::behind_other) {
      ASSERT_TRUE(batch.stage_envelope(p.a.sender, other, true).ok());
    }
    ASSERT_TRUE(batch.stage_envelope(p.a.sender, urgent, true, true).ok());
    const std::uint64_t staged_counter = p.a.sender.send_counter();
    EXPECT_EQ(staged_counter, c.form == Form::head_committed ? 2u : 0u);
    batch.commit(p.a.sender);
    EXPECT_EQ(p.a.sender.send_counter(), c.want.size() + 1);
    ASSERT_TRUE(tamba::testing::run_async(batch.write(p.a.sender.transport())).ok());

    std::vector<Envelope> got;
    for (const auto& frame : p.at_a->written) {
      auto step = secure_open_frame(p.b.receiver, frame);
      ASSERT_TRUE(step.ok()) << step.error().message();
      if (auto* env = std::get_if<Envelope>(&*step)) got.push_back(*env);
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], *c.want[i]) << i;
    if (c.form == Form::head_committed) {
      // The committed piece went out second, before the envelope staged
      // ahead later.
      EXPECT_EQ(p.at_a->written[1].size(), 2 + head.size() + noise::kTagLen);
    }
    EXPECT_EQ(p.b.receiver.received_total(), p.a.sender.sent_total());
  }
}

TEST(SecureFrames, LargeFieldsAreSealedFromWhereTheyLie) {
  // Large strings and bytes are sealed from the envelope itself rather than
  // copied into the encoding first; the plaintext is still exactly the
  // encoding, also with more large fields than are left out and with
  // fields cut by frame boundaries.
  Envelope env;
  env.stream = 3;
  tamba::proto::v1::Hello hello;
  hello.device_name = std::string(4095, 'n');
  hello.ipc_token = Bytes(std::vector<std::uint8_t>(140000, 0x5a));
  for (int i = 0; i < 12; ++i)
    hello.features.push_back(std::string(4096 + 700 * static_cast<std::size_t>(i), 'a' + i));
  env.body.set_hello(std::move(hello));
  const auto encoding = tamba::proto::encode(env);
  auto joined = [](const std::vector<std::vector<std::uint8_t>>& frames) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto plain = plaintext_of(frames[i], i);
      out.insert(out.end(), plain.begin() + 1, plain.end());
    }
    return out;
  };
  Pair p, q;
  auto listed = secure_envelope_frames(p.a.sender, env, true).value();
  EXPECT_EQ(joined(listed), encoding);
  SealedBatch batch;
  ASSERT_TRUE(batch.add_envelope(q.a.sender, env, true).ok());
  ASSERT_TRUE(tamba::testing::run_async(batch.write(q.a.sender.transport())).ok());
  std::vector<std::vector<std::uint8_t>> written(q.at_a->written.begin(), q.at_a->written.end());
  EXPECT_EQ(written, listed);
  // Encoding alone is not affected.
  EXPECT_EQ(tamba::proto::encode(env), encoding);
}

TEST(SecureFrames, KeptRunsAreSealedFromWhereTheyLieIntoTheSameFrames) {
  // A batch that keeps the envelopes and the pieces' owners seals their
  // large runs from where they lie: its frames are byte for byte those of a
  // batch that copies everything, also when staged frames pass pieces or
  // are given back to the next batch, and after the caller let go of the
  // bytes.
  auto hello = [] {
    Envelope env;
    env.stream = 3;
    tamba::proto::v1::Hello h;
    h.device_name = std::string(5000, 'n');
    h.ipc_token = Bytes(std::vector<std::uint8_t>(140000, 0x5a));
    for (int i = 0; i < 3; ++i) h.features.push_back(std::string(900 + 3000 * i, 'a' + i));
    env.body.set_hello(std::move(h));
    return env;
  };
  // Each half of a message of two pieces, as its own owner.
  const auto message = tamba::proto::encode(envelope_of_size(60000));
  auto piece_bytes = [&](std::size_t half) {
    const auto from = message.begin() + static_cast<std::ptrdiff_t>(30000 * half);
    return std::make_shared<std::vector<std::uint8_t>>(from, from + 30000);
  };
  // Parts of a piece: below and above the size kept runs are sealed from.
  auto parts_of = [](const std::vector<std::uint8_t>& b) {
    const std::uint8_t* d = b.data();
    return std::array<noise::ByteSpan, 3>{noise::ByteSpan(d, 100), noise::ByteSpan(d + 100, 20000),
                                          noise::ByteSpan(d + 20100, 9900)};
  };
  for (const bool give_back : {false, true}) {
    SCOPED_TRACE(give_back ? "given back" : "in one batch");
    Pair p, q;  // p's batches copy, q's keep
    SealedBatch copied, copied_back, kept, kept_back;
    auto stage_both = [&](auto stage) {
      stage(copied, p.a.sender, false);
      stage(kept, q.a.sender, true);
    };
    stage_both([&](SealedBatch& b, SecureSender& s, bool keep) {
      const Envelope copy = envelope_of_size(30000);
      ASSERT_TRUE((keep ? b.stage_envelope(s, envelope_of_size(30000), true)
                        : b.stage_envelope(s, copy, true))
                      .ok());
    });
    stage_both([&](SealedBatch& b, SecureSender& s, bool keep) {
      auto bytes = piece_bytes(0);
      const auto parts = parts_of(*bytes);
      const auto flags = std::uint8_t(FrameFlags::kBulk | FrameFlags::kMore);
      ASSERT_TRUE((keep ? b.stage_frame_parts(s, flags, 4, parts, 0b111, std::move(bytes))
                        : b.stage_frame_parts(s, flags, 4, parts))
                      .ok());
    });
    stage_both([&](SealedBatch& b, SecureSender& s, bool keep) {
      const Envelope copy = hello();
      ASSERT_TRUE(
          (keep ? b.stage_envelope(s, hello(), true) : b.stage_envelope(s, copy, true)).ok());
    });
    stage_both([&](SealedBatch& b, SecureSender& s, bool keep) {
      auto bytes = piece_bytes(1);
      const auto parts = parts_of(*bytes);
      ASSERT_TRUE((keep ? b.stage_frame_parts(s, FrameFlags::kBulk, 4, parts, 0b010, bytes)
                        : b.stage_frame_parts(s, FrameFlags::kBulk, 4, parts))
                      .ok());
    });
    stage_both([&](SealedBatch& b, SecureSender& s, bool) {
      ASSERT_TRUE(b.stage_envelope(s, envelope_of_size(40), true, true).ok());
    });
    if (give_back) {
      copied.give_back_after_piece(copied_back);
      kept.give_back_after_piece(kept_back);
    }
    for (auto [b, s] : {std::pair{&copied, &p.a.sender}, std::pair{&copied_back, &p.a.sender},
                        std::pair{&kept, &q.a.sender}, std::pair{&kept_back, &q.a.sender}}) {
      b->commit(*s);
      ASSERT_TRUE(tamba::testing::run_async(b->write(s->transport())).ok());
    }
    ASSERT_EQ(q.at_a->written.size(), p.at_a->written.size());
    for (std::size_t i = 0; i < p.at_a->written.size(); ++i)
      EXPECT_EQ(q.at_a->written[i], p.at_a->written[i]) << i;
    EXPECT_EQ(q.a.sender.sent_total(), p.a.sender.sent_total());
    // And they open to the same messages.
    std::vector<Envelope> got;
    for (const auto& frame : q.at_a->written) {
      auto step = secure_open_frame(q.b.receiver, frame);
      ASSERT_TRUE(step.ok()) << step.error().message();
      if (auto* env = std::get_if<Envelope>(&*step)) got.push_back(std::move(*env));
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], hello());
  }
}

TEST(SecureFrames, ABatchSealedAheadOnTheHelpersWritesWhatOneSealedAtItsWriteDoes) {
  // Thirty-two bulk pieces sealed from where they lie, handed to the
  // helpers before the write: byte for byte the frames of a batch sealed
  // when written, also when the batch moves while they seal; dropped
  // while they seal, it lets go of nothing they still read. A batch too
  // small to share is not handed out.
  enum class Then { write, move_then_write, drop };
  for (const Then then : {Then::write, Then::move_then_write, Then::drop}) {
    SCOPED_TRACE(static_cast<int>(then));
    Pair p, q;  // p's batch is sealed as it is written
    SealedBatch at_write, ahead;
    for (int i = 0; i < 32; ++i) {
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(16384, std::uint8_t(i));
      const std::array<noise::ByteSpan, 1> part{noise::ByteSpan(*bytes)};
      const auto flags = std::uint8_t(FrameFlags::kBulk | (i < 31 ? FrameFlags::kMore : 0));
      ASSERT_TRUE(at_write.stage_frame_parts(p.a.sender, flags, 1, part, 1, bytes).ok());
      ASSERT_TRUE(ahead.stage_frame_parts(q.a.sender, flags, 1, part, 1, std::move(bytes)).ok());
    }
    at_write.commit(p.a.sender);
    ahead.commit(q.a.sender);
    ASSERT_EQ(ahead.seal_ahead(), helpers_count() > 0);
    ASSERT_TRUE(tamba::testing::run_async(at_write.write(p.a.sender.transport())).ok());
    if (then == Then::drop) {
      ahead = SealedBatch();
      EXPECT_TRUE(q.at_a->written.empty());
      continue;
    }
    SealedBatch moved;
    if (then == Then::move_then_write) std::swap(moved, ahead);
    SealedBatch& written = then == Then::move_then_write ? moved : ahead;
    ASSERT_TRUE(tamba::testing::run_async(written.write(q.a.sender.transport())).ok());
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(q.at_a->written.size(), 32u);
    EXPECT_EQ(q.at_a->written, p.at_a->written);
  }
  Pair p;
  SealedBatch small;
  ASSERT_TRUE(small.stage_envelope(p.a.sender, envelope_of_size(60000), true).ok());
  small.commit(p.a.sender);
  EXPECT_FALSE(small.seal_ahead());
}

TEST(SecureFrames, AFrameHoldsTheOwnerOfItsKeptBytesUntilItIsWritten) {
  // Taken a piece at a time, each written piece lets go of its bytes' owner
  // at once; what is given back holds only its own, so staging on behind
  // what is given back again and again holds nothing of what went out.
  Pair p;
  SealedBatch open;
  std::vector<std::weak_ptr<const void>> owners;
  auto stage_piece = [&] {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(8000, 3);
    owners.push_back(bytes);
    const std::array<noise::ByteSpan, 1> part{noise::ByteSpan(*bytes)};
    ASSERT_TRUE(open.stage_frame_parts(p.a.sender, FrameFlags::kBulk | FrameFlags::kMore, 2, part,
                                       1, std::move(bytes))
                    .ok());
  };
  auto alive = [&] {
    std::size_t n = 0;
    for (const auto& o : owners) n += o.expired() ? 0 : 1;
    return n;
  };
  stage_piece();
  for (int round = 0; round < 5; ++round) {
    stage_piece();
    SealedBatch taken;
    std::swap(taken, open);
    taken.give_back_after_piece(open);
    taken.commit(p.a.sender);
    EXPECT_EQ(alive(), 2u);
    ASSERT_TRUE(tamba::testing::run_async(taken.write(p.a.sender.transport())).ok());
    EXPECT_EQ(alive(), 1u) << round;  // only the piece given back
  }
  open.clear();
  EXPECT_EQ(alive(), 0u);
  EXPECT_EQ(p.at_a->written.size(), 5u);
}

TEST(SecureFrames, SendAllAndReceiveOverATransport) {
  Pair p;
  Envelope env = envelope_of_size(200000);
  auto frames = secure_envelope_frames(p.a.sender, env, true).value();
  ASSERT_TRUE(tamba::testing::run_async(secure_send_all(p.a.sender.transport(), frames)).ok());
  ASSERT_EQ(p.at_a->written.size(), 4u);
  for (auto& f : p.at_a->written) p.at_b->incoming.push_back(f);
  auto got = tamba::testing::run_async(secure_recv_envelope(p.b.receiver));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, env);
  EXPECT_EQ(p.b.receiver.received_total(), p.a.sender.sent_total());
  auto end = tamba::testing::run_async(secure_recv_envelope(p.b.receiver));
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());  // no more
}

// A step as the cases compare it: the opened envelope's encoded size, or
// "piece" for a bulk piece.
std::string step_word(const ReadStep& step) {
  const auto* env = std::get_if<Envelope>(&step);
  return env ? std::to_string(tamba::proto::encode(*env).size()) : "piece";
}

// Opening the frames one at a time: each step's word, up to and with the
// first failure's text; the envelopes opened go to `envelopes` when given.
std::vector<std::string> open_one_by_one(SecureReceiver& receiver,
                                         const std::vector<SealedFrame>& frames,
                                         std::vector<Envelope>* envelopes = nullptr) {
  std::vector<std::string> steps;
  for (const auto& f : frames) {
    auto step = secure_open_frame(receiver, f);
    if (!step.ok()) {
      steps.push_back(step.error().message());
      break;
    }
    steps.push_back(step_word(*step));
    if (const auto* env = std::get_if<Envelope>(&*step); env && envelopes)
      envelopes->push_back(*env);
  }
  return steps;
}

// Spoils frame `bad` (past the end: none): forged by one flipped bit at
// `at`, or else grown to the received frame limit.
void spoil(std::vector<SealedFrame>& frames, std::size_t bad, bool forged, std::size_t at) {
  if (bad >= frames.size()) return;
  if (forged) {
    frames[bad][at] ^= 0x10;
  } else {
    frames[bad].resize(kReceivedFrameLimit);
  }
}

TEST(SecureFrames, TakingByPieceLeavesThePieceBehindTheEnvelopesAheadOfIt) {
  // What is given back after the first piece, or from it when envelopes lie
  // ahead of it (they need not wait for its sealing), is staged in order in
  // the next batch; both batches written one after the other carry every
  // message whole.
  const auto encoded = tamba::proto::encode(envelope_of_size(20000));
  const std::span<const std::uint8_t> head(encoded.data(), 10000),
      tail(encoded.data() + 10000, encoded.size() - 10000);
  struct Case {
    const char* name;
    const char* staged;  // p: the first piece, P: the last; 0, 1: envelopes of 30, 31 bytes
    std::vector<std::string> taken, back;
  };
  const Case cases[] = {
      {"pieces only", "pP", {"piece"}, {"20000"}},
      {"an envelope ahead of the pieces", "0pP", {"30"}, {"piece", "20000"}},
      {"envelopes ahead and behind", "01pP0", {"30", "31"}, {"piece", "20000", "30"}},
      {"an envelope behind a piece", "p0P", {"piece"}, {"30", "20000"}},
      {"no piece", "01", {"30", "31"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    SealedBatch batch, back;
    for (const char* f = c.staged; *f; ++f) {
      const bool first = *f == 'p';
      if (*f == 'p' || *f == 'P') {
        const std::array<noise::ByteSpan, 1> part{noise::ByteSpan(first ? head : tail)};
        const auto flags = std::uint8_t(FrameFlags::kBulk | (first ? FrameFlags::kMore : 0));
        ASSERT_TRUE(batch.stage_frame_parts(p.a.sender, flags, 9, part).ok());
      } else {
        const Envelope env = envelope_of_size(30 + std::size_t(*f - '0'));
        ASSERT_TRUE(batch.stage_envelope(p.a.sender, env, true).ok());
      }
    }
    batch.give_back_after_piece(back);
    std::vector<std::string> got[2];
    std::size_t k = 0;
    for (SealedBatch* b : {&batch, &back}) {
      p.at_a->written.clear();
      b->commit(p.a.sender);
      ASSERT_TRUE(tamba::testing::run_async(b->write(p.a.sender.transport())).ok());
      for (const auto& frame : p.at_a->written) {
        auto step = secure_open_frame(p.b.receiver, frame);
        ASSERT_TRUE(step.ok()) << step.error().message();
        got[k].push_back(step_word(*step));
      }
      ++k;
    }
    EXPECT_EQ(got[0], c.taken);
    EXPECT_EQ(got[1], c.back);
    EXPECT_EQ(p.b.receiver.received_total(), p.a.sender.sent_total());
  }
}

TEST(SecureFrames, FramesOpenedAheadFileAsWhenOpenedOneByOne) {
  // Frames opened together where they lie and then filed in order give
  // what opening them one by one gives, up to the first frame that fails,
  // which fails the same way.
  const Envelope small = envelope_of_size(30), big = envelope_of_size(140000);
  const std::vector<std::uint8_t> sliced = tamba::proto::encode(envelope_of_size(20000));
  const std::span<const std::uint8_t> first(sliced.data(), 16000),
      rest(sliced.data() + 16000, sliced.size() - 16000);
  struct Case {
    const char* name;
    std::size_t bad;  // index of the spoilt frame; past the end: none
    bool forged;      // or else too large
    const char* error;
  };
  const Case cases[] = {{"all genuine", SIZE_MAX, false, ""},
                        {"a forged frame", 3, true, "decryption failed"},
                        {"a frame too large", 2, false, "frame too large"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<SealedFrame> frames;
    auto push = appender(frames);
    push(secure_envelope_frames(p.a.sender, small, true).value());
    push(secure_bulk_piece_frame(p.a.sender, 9, first, FrameFlags::kMore).value());
    push(secure_envelope_frames(p.a.sender, big, false).value());
    push(secure_bulk_piece_frame(p.a.sender, 9, rest, 0).value());
    spoil(frames, c.bad, c.forged, 100);

    Pair one_by_one;
    const std::vector<std::string> want = open_one_by_one(one_by_one.b.receiver, frames);

    std::vector<std::span<std::uint8_t>> views(frames.begin(), frames.end());
    std::vector<std::uint8_t> opened(views.size());
    secure_open_ahead(p.b.receiver, views, opened);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(opened[i] != 0, i != c.bad) << i;
      auto step = secure_file_frame(p.b.receiver, views[i], opened[i] != 0);
      if (!step.ok()) {
        got.push_back(step.error().message());
        break;
      }
      got.push_back(step_word(*step));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.back(), c.bad < frames.size() ? std::string(c.error) : "20000");
    EXPECT_EQ(p.b.receiver.received_total(), one_by_one.b.receiver.received_total());
    EXPECT_EQ(p.b.receiver.recv_counter(), one_by_one.b.receiver.recv_counter());
  }
}

TEST(SecureFrames, ChunksOpenStraightIntoTheirMessagesAsFramesDoOneByOne) {
  // Frames read together open into the messages they belong to: plain ones
  // and two slots interleaved, messages that end and begin again within a
  // chunk and ones that go on across chunks, with the envelopes handed out
  // held or let go. Every step gives what opening one by one gives, up to
  // and with the first failure.
  const Envelope small = envelope_of_size(30), big = envelope_of_size(140000),
                 mid = envelope_of_size(3000);
  const std::vector<std::uint8_t> a = tamba::proto::encode(envelope_of_size(40000)),
                                  b = tamba::proto::encode(envelope_of_size(20000));
  auto cut = [](const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
    return std::span<const std::uint8_t>(v.data() + from, std::min(to, v.size()) - from);
  };
  struct Case {
    const char* name;
    std::size_t chunk;  // frames per chunk
    bool hold;          // keep the envelopes handed out
    std::size_t bad;    // index of the spoilt frame; past the end: none
    bool forged;        // or else too large
  };
  const Case cases[] = {
      {"one chunk", 64, true, SIZE_MAX, false},
      {"three frames a chunk, envelopes held", 3, true, SIZE_MAX, false},
      {"two frames a chunk, envelopes let go", 2, false, SIZE_MAX, false},
      {"a forged piece", 64, true, 5, true},
      {"a forged frame of a large message", 4, true, 8, true},
      {"a frame too large", 64, true, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<SealedFrame> frames;
    auto push = appender(frames);
    auto piece = [&](std::uint8_t slot, std::span<const std::uint8_t> bytes, bool more) {
      push(secure_bulk_piece_frame(p.a.sender, slot, bytes, more ? FrameFlags::kMore : 0).value());
    };
    push(secure_envelope_frames(p.a.sender, small, true).value());
    piece(9, cut(a, 0, 16000), true);
    piece(7, cut(b, 0, 12000), true);
    push(secure_envelope_frames(p.a.sender, mid, true).value());
    piece(9, cut(a, 16000, 32000), true);
    piece(7, cut(b, 12000, b.size()), false);
    push(secure_envelope_frames(p.a.sender, big, false).value());
    piece(9, cut(a, 32000, a.size()), false);
    push(secure_envelope_frames(p.a.sender, small, true).value());
    piece(7, cut(b, 0, b.size()), false);
    push(secure_envelope_frames(p.a.sender, mid, true).value());
    if (c.bad < frames.size()) spoil(frames, c.bad, c.forged, frames[c.bad].size() / 2);

    Pair one_by_one;
    std::vector<Envelope> want_envelopes;
    const std::vector<std::string> want =
        open_one_by_one(one_by_one.b.receiver, frames, &want_envelopes);

    std::vector<std::string> got;
    std::vector<Envelope> held;
    std::size_t envelopes = 0;
    FrameChunk chunk;
    std::vector<OpenedFrame> opened;
    bool failed = false;
    for (std::size_t from = 0; from < frames.size() && !failed; from += c.chunk) {
      chunk.clear();
      for (std::size_t i = from; i < std::min(frames.size(), from + c.chunk); ++i)
        chunk.add(frames[i]);
      secure_open_chunk(p.b.receiver, chunk, opened);
      for (auto& o : opened) {
        if (!o.step.ok()) {
          got.push_back(o.step.error().message());
          failed = true;
          break;
        }
        got.push_back(step_word(*o.step));
        auto* env = std::get_if<Envelope>(&*o.step);
        if (!env) continue;
        ASSERT_LT(envelopes, want_envelopes.size());
        EXPECT_EQ(*env, want_envelopes[envelopes]) << envelopes;
        ++envelopes;
        if (c.hold) held.push_back(std::move(*env));
      }
    }
    // Envelopes held while later messages were assembled are still whole.
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], want_envelopes[i]) << i;
    EXPECT_EQ(got, want);
    EXPECT_EQ(failed, c.bad < frames.size());
    EXPECT_EQ(p.b.receiver.received_total(), one_by_one.b.receiver.received_total());
    EXPECT_EQ(p.b.receiver.recv_counter(), one_by_one.b.receiver.recv_counter());
  }
}

TEST(SecureFrames, AForgedSmallLastFrameOfA64KiBEnvelopeIsRefused) {
  // 64 KiB of data and its header are two frames by the wire, the second a
  // few bytes, opened from its key stream's first blocks alone. Forged
  // anywhere it is refused, read in a chunk or alone, and nothing of the
  // envelope is handed out; the genuine frame then completes it.
  Envelope env;
  env.stream = 5;
  StreamData data;
  data.data = Bytes(std::vector<std::uint8_t>(65536, 0x5a));
  data.offset = 1 << 20;
  env.body.set_stream_data(std::move(data));
  for (std::size_t flip : {std::size_t{0}, std::size_t{5}, SIZE_MAX}) {
    SCOPED_TRACE(flip);
    Pair p;
    const auto frames = secure_envelope_frames(p.a.sender, env, true).value();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_LT(frames[1].size(), 64u);
    auto forged = frames;
    spoil(forged, 1, true, std::min(flip, forged[1].size() - 1));

    Pair chunked;
    (void)secure_envelope_frames(chunked.a.sender, env, true).value();
    FrameChunk chunk;
    for (const auto& f : forged) chunk.add(f);
    std::vector<OpenedFrame> opened;
    secure_open_chunk(chunked.b.receiver, chunk, opened);
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_TRUE(opened[0].step.ok());
    EXPECT_TRUE(std::holds_alternative<Incomplete>(*opened[0].step));
    ASSERT_FALSE(opened[1].step.ok());
    EXPECT_EQ(opened[1].step.error().message(), "decryption failed");
    EXPECT_EQ(chunked.b.receiver.recv_counter(), 1u);

    ASSERT_TRUE(secure_open_frame(p.b.receiver, forged[0]).ok());
    auto refused = secure_open_frame(p.b.receiver, forged[1]);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "decryption failed");
    auto step = secure_open_frame(p.b.receiver, frames[1]);
    ASSERT_TRUE(step.ok());
    const auto* got = std::get_if<Envelope>(&*step);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, env);
  }
}

// Frames already received are read together, but a small frame after a
// large one (a keystroke behind bulk) ends the chunk, so it is handed on
// without waiting for what came behind it; small frames in a row stay
// together.
TEST(SecureFrames, AChunkEndsAfterASmallFrameThatFollowsALargeOne) {
  // Every queued frame counts as received already.
  struct Ready final : FrameTransport {
    std::deque<std::vector<std::uint8_t>> incoming;
    boost::asio::awaitable<FrameRead> read_frame() override {
      if (incoming.empty()) co_return std::optional<std::vector<std::uint8_t>>();
      auto f = std::move(incoming.front());
      incoming.pop_front();
      co_return std::optional<std::vector<std::uint8_t>>(std::move(f));
    }
    boost::asio::awaitable<tamba::Result<void>> write_frame(
        std::span<const std::uint8_t>) override {
      co_return tamba::Result<void>();
    }
    tamba::Result<void> close_write() override { return {}; }
    bool frame_ready() const noexcept override { return !incoming.empty(); }
  };
  Ready t;
  const std::vector<std::size_t> sizes = {2000, 2000, 50, 2000, 50, 50, 50, 2000, 2000};
  for (std::size_t n : sizes) t.incoming.emplace_back(n, std::uint8_t(n));
  std::vector<std::vector<std::size_t>> chunks;
  FrameChunk chunk;
  bool more = true;
  while (more && !t.incoming.empty()) {
    more = tamba::testing::run_async(secure_read_chunk(t, chunk, 1 << 20));
    chunks.emplace_back();
    for (const auto& [at, len] : chunk.frames) chunks.back().push_back(len);
  }
  const std::vector<std::vector<std::size_t>> want = {
      {2000, 2000, 50}, {2000, 50}, {50, 50, 2000, 2000}};
  EXPECT_EQ(chunks, want);
}

// Envelope frames read among bulk pieces in one chunk are filed and handed
// on before the pieces, passing those before them, as the sender lets
// envelopes pass bulk: pieces
// never pass pieces, an envelope never passes another, and a frame that is
// not genuine holds every envelope behind it in place. Whatever the order,
// the receiver ends where opening one by one ends it.
TEST(SecureFrames, EnvelopesReadAmongBulkGoFirstPiecesAndEnvelopesKeepTheirOrder) {
  const std::vector<std::uint8_t> a = tamba::proto::encode(envelope_of_size(20000)),
                                  b = tamba::proto::encode(envelope_of_size(12000));
  const std::span<const std::uint8_t> a_head(a.data(), 16000),
      a_tail(a.data() + 16000, a.size() - 16000);
  struct Case {
    const char* name;
    // p: slot 9's first piece, P: its last; q: slot 7's one whole piece;
    // 0-2: envelopes of 30-32 bytes; L: one of 70,000 bytes (two frames);
    // x: a forged envelope, y: a forged piece; T: a frame too large.
    const char* frames;
    std::vector<std::string> ahead, rest;
  };
  const Case cases[] = {
      {"an envelope behind a piece passes it", "p0", {"30"}, {"piece"}},
      {"an envelope passes the piece that ends a message", "pP0", {"30"}, {"piece", "20000"}},
      {"pieces never pass pieces", "pqP", {}, {"piece", "12000", "20000"}},
      {"envelopes keep their order", "0p1P2", {"30", "31", "32"}, {"piece", "20000"}},
      {"a large envelope's frames pass together", "pL0", {"piece", "70000", "30"}, {"piece"}},
      {"envelopes before the pieces go first too", "01p", {"30", "31"}, {"piece"}},
      {"without pieces all stays together", "01", {}, {"30", "31"}},
      {"a forged envelope holds those behind it", "p0x1P", {"30"}, {"piece", "decryption failed"}},
      {"a forged envelope first holds all in place", "xp0", {}, {"decryption failed"}},
      {"a genuine envelope passes a forged piece", "y0", {"30"}, {"decryption failed"}},
      {"a frame too large holds what lies behind it", "pT0", {}, {"piece", "frame too large"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<SealedFrame> frames;
    auto push = appender(frames);
    for (const char* f = c.frames; *f; ++f) {
      switch (*f) {
        case 'p':
          push(secure_bulk_piece_frame(p.a.sender, 9, a_head, FrameFlags::kMore).value());
          break;
        case 'P':
          push(secure_bulk_piece_frame(p.a.sender, 9, a_tail, 0).value());
          break;
        case 'q':
          push(secure_bulk_piece_frame(p.a.sender, 7, b, 0).value());
          break;
        case 'L':
          push(secure_envelope_frames(p.a.sender, envelope_of_size(70000), true).value());
          break;
        case 'T':
          push(secure_envelope_frames(p.a.sender, envelope_of_size(40), true).value());
          spoil(frames, frames.size() - 1, false, 0);
          break;
        case 'y':
          push(secure_bulk_piece_frame(p.a.sender, 9, a_head, FrameFlags::kMore).value());
          spoil(frames, frames.size() - 1, true, 100);
          break;
        case 'x':
          push(secure_envelope_frames(p.a.sender, envelope_of_size(40), true).value());
          spoil(frames, frames.size() - 1, true, 5);
          break;
        default:
          push(
              secure_envelope_frames(p.a.sender, envelope_of_size(30 + std::size_t(*f - '0')), true)
                  .value());
      }
    }
    Pair one_by_one;
    std::vector<Envelope> want_envelopes;
    const std::vector<std::string> in_place =
        open_one_by_one(one_by_one.b.receiver, frames, &want_envelopes);

    FrameChunk chunk;
    for (const auto& f : frames) chunk.add(f);
    std::vector<OpenedFrame> rest;
    std::vector<std::string> got_ahead, got_rest;
    std::vector<Envelope> got_envelopes;
    std::uint64_t last_total = 0;
    auto words = [&](std::vector<OpenedFrame>& opened, std::vector<std::string>& to) {
      for (auto& o : opened) {
        if (!o.step.ok()) {
          to.push_back(o.step.error().message());
          break;
        }
        to.push_back(step_word(*o.step));
        // What is acknowledged never goes back.
        EXPECT_GE(o.received_total, last_total);
        last_total = o.received_total;
        if (auto* env = std::get_if<Envelope>(&*o.step)) got_envelopes.push_back(*env);
      }
    };
    int calls = 0;
    secure_open_chunk_passing(p.b.receiver, chunk, rest, [&](std::vector<OpenedFrame>& early) {
      ++calls;
      EXPECT_TRUE(got_rest.empty());
      words(early, got_ahead);
    });
    words(rest, got_rest);
    EXPECT_EQ(calls, c.ahead.empty() ? 0 : 1);
    EXPECT_EQ(got_ahead, c.ahead);
    EXPECT_EQ(got_rest, c.rest);
    const bool failed = in_place.back().find(' ') != std::string::npos;
    if (!failed) {
      // The same envelopes, each whole, and the same end.
      auto sorted = [](std::vector<Envelope> v) {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& e : v) out.push_back(tamba::proto::encode(e));
        std::sort(out.begin(), out.end());
        return out;
      };
      EXPECT_EQ(sorted(got_envelopes), sorted(want_envelopes));
      EXPECT_EQ(p.b.receiver.received_total(), one_by_one.b.receiver.received_total());
      EXPECT_EQ(p.b.receiver.recv_counter(), one_by_one.b.receiver.recv_counter());
      // Later frames open under the nonces that follow.
      const Envelope after = envelope_of_size(33);
      auto next = secure_envelope_frames(p.a.sender, after, true).value();
      auto step = secure_open_frame(p.b.receiver, next[0]);
      ASSERT_TRUE(step.ok());
      EXPECT_EQ(std::get<Envelope>(*step), after);
    }
  }
}

TEST(SecureFrames, ChunksOpenedAheadOnHelpersFileAsChunksOpenedWhenFiled) {
  // Chunks whose frames open where they lie on the helpers, each under the
  // nonce of its place, while the chunks before them are not filed yet:
  // filing them (envelopes among bulk first) gives what the same chunks
  // give opened as they are filed, up to and with the first failure.
  const std::vector<std::uint8_t> a = tamba::proto::encode(envelope_of_size(60000));
  struct Case {
    const char* name;
    std::size_t chunk;  // frames per chunk
    std::size_t bad;    // index of the spoilt frame; past the end: none
    bool forged;        // or else too large
  };
  const Case cases[] = {
      {"one chunk", 64, SIZE_MAX, false},
      {"three frames a chunk", 3, SIZE_MAX, false},
      {"a forged piece in a later chunk", 3, 7, true},
      {"a forged envelope among pieces", 4, 5, true},
      {"a frame too large", 4, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<SealedFrame> frames;
    auto push = appender(frames);
    // Two slots' messages in pieces with envelopes among them, a large
    // envelope of two frames, and one that ends the stream.
    std::size_t parts = 0;
    for_each_piece(a, [&](std::span<const std::uint8_t> part, std::uint8_t more) {
      push(secure_bulk_piece_frame(p.a.sender, 9, part, more).value());
      push(secure_bulk_piece_frame(p.a.sender, 7, part, more).value());
      push(secure_envelope_frames(p.a.sender, envelope_of_size(30 + parts++), true).value());
    });
    push(secure_envelope_frames(p.a.sender, envelope_of_size(70000), true).value());
    push(secure_envelope_frames(p.a.sender, envelope_of_size(40), false).value());
    if (c.bad < frames.size()) spoil(frames, c.bad, c.forged, frames[c.bad].size() / 2);

    auto file_all = [&](SecureReceiver& r, bool ahead) {
      std::vector<FrameChunk> chunks;
      for (std::size_t from = 0; from < frames.size(); from += c.chunk) {
        FrameChunk& chunk = chunks.emplace_back();
        for (std::size_t i = from; i < std::min(frames.size(), from + c.chunk); ++i)
          chunk.add(frames[i]);
      }
      // Every chunk is handed out before the first is filed.
      std::vector<HelpersBatch> batches(chunks.size());
      std::uint64_t next = r.recv_counter();
      for (std::size_t k = 0; ahead && k < chunks.size(); ++k) {
        secure_open_chunk_ahead(r, chunks[k], next, batches[k]);
        next += chunks[k].frames.size();
      }
      std::vector<std::string> words;
      std::vector<OpenedFrame> rest;
      auto take = [&](std::vector<OpenedFrame>& opened) {
        for (auto& o : opened) {
          if (!o.step.ok()) {
            words.push_back(o.step.error().message());
            return false;
          }
          words.push_back(step_word(*o.step) + "@" + std::to_string(o.received_total));
          if (auto* env = std::get_if<Envelope>(&*o.step))
            words.back() += "#" + std::to_string(tamba::proto::encode(*env).size());
        }
        return true;
      };
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        batches[k].finish();
        EXPECT_EQ(chunks[k].opened_ahead, ahead && helpers_count() > 0);
        bool ok = true;
        secure_open_chunk_passing(r, chunks[k], rest,
                                  [&](std::vector<OpenedFrame>& early) { ok = take(early); });
        if (!ok || !take(rest)) break;
      }
      words.push_back("counter " + std::to_string(r.recv_counter()) + " total " +
                      std::to_string(r.received_total()));
      return words;
    };
    Pair when_filed;
    const auto want = file_all(when_filed.b.receiver, false);
    EXPECT_EQ(file_all(p.b.receiver, true), want);
    EXPECT_EQ(want.size() > 2 && want[want.size() - 2].find(' ') != std::string::npos,
              c.bad < frames.size());
  }
}

// Holds every helper in a step of its own until released, so steps posted
// meanwhile wait for their caller's finish.
struct HeldHelpers {
  std::atomic<unsigned> in{0};
  std::atomic<bool> go{false};
  HelpersBatch batch;
  HeldHelpers() {
    batch.post(helpers_count(), [this](std::size_t) {
      in.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
    });
    while (in.load() < helpers_count()) std::this_thread::yield();
  }
  ~HeldHelpers() {
    go.store(true);
    batch.finish();
  }
};

TEST(SecureFrames, EnvelopesAmongPiecesOpeningAheadGoOnBeforeThePiecesOpen) {
  // A chunk of bulk pieces with a keystroke behind them: only the pieces
  // open on the helpers, and the keystroke is filed and handed on before
  // any of them has opened. A forged frame still ends the chunk at its
  // place, and every case files as the same chunk opened when filed.
  const std::vector<std::uint8_t> a = tamba::proto::encode(envelope_of_size(128000));
  struct Case {
    const char* name;
    std::size_t bad;  // index of the forged frame; past the end: none
    bool early;       // the keystroke goes on before the pieces
  };
  const Case cases[] = {
      {"a keystroke behind pieces", SIZE_MAX, true},
      {"a forged piece ahead of it", 3, true},
      {"a forged keystroke", 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<SealedFrame> frames;
    auto push = appender(frames);
    for_each_piece(a, [&](std::span<const std::uint8_t> part, std::uint8_t more) {
      push(secure_bulk_piece_frame(p.a.sender, 9, part, more).value());
    });
    ASSERT_EQ(frames.size(), 8u);
    push(secure_envelope_frames(p.a.sender, envelope_of_size(40), true).value());
    spoil(frames, c.bad, true, frames[std::min(c.bad, frames.size() - 1)].size() / 2);

    auto file = [&](SecureReceiver& r, bool ahead) {
      FrameChunk chunk;
      for (const auto& f : frames) chunk.add(f);
      std::vector<std::string> words;
      auto take = [&](std::vector<OpenedFrame>& opened) {
        for (auto& o : opened)
          words.push_back(std::to_string(o.index) + ":" +
                          (o.step.ok() ? step_word(*o.step) : o.step.error().message()));
      };
      std::optional<HeldHelpers> held;
      if (ahead) held.emplace();
      HelpersBatch batch;
      EXPECT_EQ(ahead && secure_open_chunk_ahead(r, chunk, r.recv_counter(), batch),
                ahead && helpers_count() > 0);
      std::size_t early = 0;
      std::vector<OpenedFrame> rest;
      secure_open_chunk_passing(
          r, chunk, rest,
          [&](std::vector<OpenedFrame>& opened) {
            early = opened.size();
            take(opened);
            if (!chunk.opened_ahead) return;
            // The pieces are posted and none has opened yet; the keystroke
            // was not posted.
            EXPECT_TRUE(batch.posted());
            EXPECT_EQ(chunk.steps.size(), 8u);
            EXPECT_EQ(std::count(chunk.opened.begin(), chunk.opened.end(), 1), 0);
          },
          &batch);
      EXPECT_FALSE(batch.posted());
      EXPECT_EQ(early, c.early ? 1u : 0u);
      take(rest);
      words.push_back("counter " + std::to_string(r.recv_counter()) + " total " +
                      std::to_string(r.received_total()));
      return words;
    };
    Pair when_filed;
    const auto want = file(when_filed.b.receiver, false);
    EXPECT_EQ(file(p.b.receiver, true), want);
    EXPECT_EQ(want.front(), c.early ? "8:40" : "0:piece");
    if (c.bad < frames.size()) {
      EXPECT_EQ(want[want.size() - 2], std::to_string(c.bad) + ":" +
                                           noise::to_error(noise::NoiseError::Decrypt).message());
    }
  }
}

}  // namespace
