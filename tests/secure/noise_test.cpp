// The Noise layer against the published cacophony vectors, both patterns:
// every handshake and transport message byte for byte, and the handshake
// hash.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/hex.hpp"
#include "tamba-core/net/secure/noise.hpp"

namespace {

using namespace tamba::core::secure::noise;
namespace json = boost::json;

using tamba::testing::unhex;

// The text must hold at least 64 hex digits: the span of fixed size takes 32 bytes from the
// pointer and does not look at the vector's length.
tamba::crypto::Secret32 secret(std::string_view hex) {
  auto b = unhex(hex);
  return tamba::crypto::Secret32(std::span<const std::uint8_t, 32>(b.data(), 32));
}

// The path is a macro that must be a string literal, as it is joined to the error text at compile
// time. A missing file throws, and so does a document without a "vectors" array, so a broken setup
// cannot pass as an empty list.
json::array load_vectors() {
  std::ifstream in(TAMBA_NOISE_VECTORS);
  if (!in) throw std::runtime_error("cannot read the Noise vectors at " TAMBA_NOISE_VECTORS);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).at("vectors").as_array();
}

std::string str(const json::value& v) { return std::string(v.as_string()); }

class Vectors : public ::testing::TestWithParam<std::string> {};

// Plays both sides of one vector in a single loop. Handshake messages come first; once both states
// have finished, the remaining messages use the transport keys taken from them.
TEST_P(Vectors, ReproducesEveryMessageAndTheHash) {
  json::object vec;
  // The matching object is copied, because the loaded array is gone once the loop ends.
  for (auto& v : load_vectors())
    if (str(v.at("protocol_name")) == GetParam()) vec = v.as_object();
  ASSERT_FALSE(vec.empty()) << "vector file missing " << GetParam();
  Pattern pattern = GetParam() == std::string(kProtocolIK) ? Pattern::IK : Pattern::XX;

  // The ephemeral key comes from the vector too. It would normally be random, and then no message
  // could be compared byte for byte.
  HandshakeConfig ic{pattern,
                     true,
                     unhex(str(vec.at("init_prologue"))),
                     secret(str(vec.at("init_static"))),
                     std::nullopt,
                     secret(str(vec.at("init_ephemeral")))};
  // In IK the initiator knows the responder's static key beforehand, while in XX it learns it
  // during the handshake. The responder below starts without a remote key in both patterns.
  if (vec.contains("init_remote_static")) {
    auto rs = unhex(str(vec.at("init_remote_static")));
    Key32 k{};
    std::copy(rs.begin(), rs.end(), k.begin());
    ic.remote_static = k;
  }
  HandshakeConfig rc{pattern,
                     false,
                     unhex(str(vec.at("resp_prologue"))),
                     secret(str(vec.at("resp_static"))),
                     std::nullopt,
                     secret(str(vec.at("resp_ephemeral")))};
  HandshakeState init(std::move(ic)), resp(std::move(rc));

  const auto& messages = vec.at("messages").as_array();
  std::optional<TransportKeys> ikeys, rkeys;
  // Each direction counts its nonces from zero, and the sender and receiver of a direction have
  // separate counters, as two real peers would.
  std::uint64_t i_send = 0, i_recv = 0, r_send = 0, r_recv = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto payload = unhex(str(messages[i].at("payload")));
    auto expected = unhex(str(messages[i].at("ciphertext")));
    // The sides take turns by index, also across the change to transport. IK has two handshake
    // messages, so message 2 is the initiator's first sealed one; XX has three, so message 3 is
    // the responder's. Both start with nonce 0.
    bool from_initiator = i % 2 == 0;
    HandshakeState& writer = from_initiator ? init : resp;
    HandshakeState& reader = from_initiator ? resp : init;
    if (!writer.finished()) {
      auto ct = writer.write_message(payload);
      ASSERT_TRUE(ct.ok()) << i;
      EXPECT_EQ(*ct, expected) << "message " << i;
      auto pt = reader.read_message(*ct);
      ASSERT_TRUE(pt.ok()) << i;
      EXPECT_EQ(*pt, payload) << "message " << i;
      // Holds only after the reader has taken the last handshake message, since the writer
      // finishes one step earlier. The hashes are compared before the keys are taken out of the
      // states.
      if (init.finished() && resp.finished()) {
        EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
        auto want = unhex(str(vec.at("handshake_hash")));
        EXPECT_EQ(
            std::vector<std::uint8_t>(init.handshake_hash().begin(), init.handshake_hash().end()),
            want);
        ikeys = init.into_transport().value();
        rkeys = resp.into_transport().value();
      }
      continue;
    }
    ASSERT_TRUE(ikeys && rkeys);
    // What one side sends with is what the other receives with, so the two references come from
    // opposite sides. Taking both from the same side would use keys of different directions.
    const CipherKey& send = from_initiator ? ikeys->send : rkeys->send;
    const CipherKey& recv = from_initiator ? rkeys->recv : ikeys->recv;
    std::uint64_t& sn = from_initiator ? i_send : r_send;
    std::uint64_t& rn = from_initiator ? r_recv : i_recv;
    // seal writes through a bare pointer, so the buffer must already have room for the payload and
    // its tag.
    std::vector<std::uint8_t> ct(payload.size() + kTagLen);
    send.seal(sn++, {}, payload, ct.data());
    EXPECT_EQ(ct, expected) << "transport message " << i;
    std::vector<std::uint8_t> pt(payload.size());
    ASSERT_TRUE(recv.open(rn++, {}, ct, pt.data()));
    EXPECT_EQ(pt, payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Noise, Vectors,
                         ::testing::Values(std::string(kProtocolIK), std::string(kProtocolXX)));

TEST(Noise, TamperedMessageAndWrongNonceDoNotOpen) {
  tamba::crypto::Secret32 a, b;
  a[0] = 1;
  b[0] = 2;
  HandshakeState init({Pattern::XX, true, {}, a, {}, {}});
  HandshakeState resp({Pattern::XX, false, {}, b, {}, {}});
  auto m1 = init.write_message({}).value();
  ASSERT_TRUE(resp.read_message(m1).ok());
  auto m2 = resp.write_message({}).value();
  // The payload is empty, so the message ends in its authentication tag and this flips one bit of
  // that tag.
  m2.back() ^= 1;
  auto bad = init.read_message(m2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), NoiseError::Decrypt);
  // A message shorter than its keys; a step out of turn.
  HandshakeState fresh({Pattern::XX, false, {}, b, {}, {}});
  EXPECT_EQ(fresh.read_message(std::vector<std::uint8_t>(20, 9)).error(), NoiseError::BadMessage);
  // After writing the second message, it is the initiator's turn, so the responder may not write
  // again.
  EXPECT_EQ(resp.write_message({}).error(), NoiseError::WrongState);

  CipherKey k(std::span<const std::uint8_t, 32>(a.data(), 32));
  std::vector<std::uint8_t> ct(3 + kTagLen), pt(3);
  const std::uint8_t msg[3] = {1, 2, 3};
  k.seal(7, {}, msg, ct.data());
  // The nonce must be the one used for sealing. The failed try with 8 does not use up the key: the
  // same object opens the frame with 7 on the next line.
  EXPECT_FALSE(k.open(8, {}, ct, pt.data()));
  EXPECT_TRUE(k.open(7, {}, ct, pt.data()));
}

// Sealing from several parts and opening into several parts give the same
// bytes as the one-piece calls, wherever the cuts fall against the 64-byte
// key-stream blocks; a frame that does not open leaves its places alone.
TEST(Noise, PartsSealAndOpenLikeOnePiece) {
  tamba::crypto::Secret32 a;
  a[0] = 5;
  CipherKey k(std::span<const std::uint8_t, 32>(a.data(), 32));
  std::vector<std::uint8_t> msg(16700);
  // The bytes run 3, 10, 17 and so on, and repeat only after 256. A part read from or written to a
  // wrong offset nearby therefore shows up in the comparison.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The cuts are offsets into the message in rising order, none beyond its length. Equal cuts make
  // empty parts: {0, 0, 128} over 16700 bytes gives parts of 0, 0, 128 and 16572.
  struct Case {
    std::size_t len;
    std::vector<std::size_t> cuts;  // part boundaries
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, {1}},
      {64, {2}},
      {65, {64}},
      {130, {2, 66}},
      {200, {1, 2, 3}},
      {16514, {2}},
      {16700, {2, 63, 64, 127, 5000}},
      {16700, {0, 0, 128}},
      // About the key stream's first blocks, taken in one call (192 or
      // 448 bytes), and the runs of eight blocks after them.
      {192, {1, 10}},
      {193, {1}},
      {448, {2, 447}},
      {449, {1, 10, 448}},
      {961, {1, 10, 500}},
      {1985, {1, 10}},
      {2049, {1, 960, 961, 1500}},
      {2241, {2, 449, 2240}},
      {2495, {1, 700, 701, 1800}},
      {16700, {1, 10, 16600, 16690}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const ByteSpan plain(msg.data(), c.len);
    std::vector<std::uint8_t> whole(c.len + kTagLen), parted(c.len + kTagLen);
    // The one-piece result is the reference for all that follows in this round.
    k.seal(9, {}, plain, whole.data());
    std::vector<ByteSpan> parts;
    std::size_t at = 0;
    for (std::size_t cut : c.cuts) {
      parts.push_back(plain.subspan(at, cut - at));
      at = cut;
    }
    // The rest after the last cut, so n cuts give n + 1 parts: 130 bytes cut at 2 and 66 become 2,
    // 64 and 64. Without cuts the whole message is one part.
    parts.push_back(plain.subspan(at));
    k.seal_parts(9, parts, parted.data());
    EXPECT_EQ(parted, whole);

    // The filler 0xee marks places not written to. It is put back before later openings so that
    // old plaintext cannot make them look successful.
    std::vector<std::uint8_t> back(c.len, 0xee);
    std::vector<std::span<std::uint8_t>> outs;
    at = 0;
    for (std::size_t cut : c.cuts) {
      outs.emplace_back(back.data() + at, cut - at);
      at = cut;
    }
    outs.emplace_back(back.data() + at, c.len - at);
    ASSERT_TRUE(k.open_parts(9, whole, outs));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), msg.begin()));
    std::fill(back.begin(), back.end(), 0xee);
    ASSERT_TRUE(k.open(9, {}, whole, back.data()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), msg.begin()));
    // In place, as frames opened where they lie are.
    std::vector<std::uint8_t> here = whole;
    ASSERT_TRUE(k.open(9, {}, here, here.data()));
    EXPECT_TRUE(
        std::equal(here.begin(), here.begin() + static_cast<std::ptrdiff_t>(c.len), msg.begin()));
    // Every other part placed where it goes already, as a batch's small
    // bytes are, and sealed there; the others come from where they lie.
    std::vector<std::uint8_t> placed(c.len + kTagLen, 0xee);
    std::vector<ByteSpan> mixed;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::size_t from = static_cast<std::size_t>(parts[i].data() - msg.data());
      if (i % 2 == 0) {
        std::copy(parts[i].begin(), parts[i].end(),
                  placed.begin() + static_cast<std::ptrdiff_t>(from));
        mixed.emplace_back(placed.data() + from, parts[i].size());
      } else {
        mixed.push_back(parts[i]);
      }
    }
    k.seal_parts(9, mixed, placed.data());
    EXPECT_EQ(placed, whole);

    // In one pass, taken at the same cuts; bytes left untaken still count
    // towards the tag.
    for (bool take_all : {true, false}) {
      std::fill(back.begin(), back.end(), 0xee);
      OpenPass pass(k, 9, whole);
      std::size_t from = 0;
      for (const auto& out : outs) {
        // Leaves out the last part in the second run. For 65 bytes cut at 64, the pass hands out
        // 64 and has 1 left; without cuts nothing is taken at all. finish must accept the frame in
        // either case.
        if (!take_all && from + out.size() == c.len) break;
        pass.next(out);
        from += out.size();
      }
      EXPECT_EQ(pass.left(), c.len - from);
      EXPECT_TRUE(pass.finish());
      EXPECT_TRUE(std::equal(back.begin(), back.begin() + from, msg.begin()));
    }

    // Damages one bit in the middle, or in the tag when the message is empty. From here on `whole`
    // is the forged frame, while `parted` is still intact and serves for the wrong nonce, so each
    // check has a single cause.
    whole[c.len / 2] ^= 1;
    std::fill(back.begin(), back.end(), 0xee);
    EXPECT_FALSE(k.open_parts(9, whole, outs));
    EXPECT_FALSE(k.open_parts(10, parted, outs));
    {
      OpenPass forged(k, 9, whole), wrong_nonce(k, 10, parted);
      EXPECT_FALSE(forged.finish());
      EXPECT_FALSE(wrong_nonce.finish());
    }
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](std::uint8_t b) { return b == 0xee; }));
    // A whole opening that fails leaves nothing of the message readable.
    EXPECT_FALSE(k.open(9, {}, whole, back.data()));
    // The two calls differ on failure: open_parts left the filler untouched above, while open
    // overwrites its output with zeros.
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](std::uint8_t b) { return b == 0; }));
  }
  // Places that do not add up to the plaintext are refused.
  std::vector<std::uint8_t> ct(10 + kTagLen), room(9);
  // The frame itself is valid and the nonce is right; only the room of 9 bytes for 10 is wrong, so
  // the refusal can come from nothing else.
  k.seal(1, {}, ByteSpan(msg.data(), 10), ct.data());
  const std::span<std::uint8_t> short_out[1] = {std::span<std::uint8_t>(room)};
  EXPECT_FALSE(k.open_parts(1, ct, short_out));
}

// A failed step leaves the state unusable: no later call succeeds, not even
// one that would have passed on the untouched state, so no half-mixed hash
// or key is ever used.
TEST(Noise, AFailedStepSpoilsTheState) {
  tamba::crypto::Secret32 a, b;
  a[0] = 1;
  b[0] = 2;
  {
    HandshakeState init({Pattern::XX, true, {}, a, {}, {}});
    // The payload alone already has the largest allowed size, and the message must carry a key as
    // well, so it cannot fit.
    EXPECT_EQ(init.write_message(std::vector<std::uint8_t>(kMaxMessage, 0)).error(),
              NoiseError::TooLong);
    EXPECT_EQ(init.write_message({}).error(), NoiseError::WrongState);
    EXPECT_FALSE(init.my_turn());
    EXPECT_EQ(init.into_transport().error(), NoiseError::WrongState);
  }
  HandshakeState init({Pattern::XX, true, {}, a, {}, {}});
  HandshakeState resp({Pattern::XX, false, {}, b, {}, {}});
  auto m1 = init.write_message({}).value();
  auto tampered = m1;
  tampered.resize(kDhLen - 1);  // shorter than its key
  EXPECT_EQ(resp.read_message(tampered).error(), NoiseError::BadMessage);
  EXPECT_EQ(resp.read_message(m1).error(), NoiseError::WrongState);
  EXPECT_EQ(resp.write_message({}).error(), NoiseError::WrongState);

  // A second responder with the same static key takes over, as the first is spoiled. It can read
  // the same m1, which leaves `init` with a partner for the next step.
  HandshakeState resp2({Pattern::XX, false, {}, b, {}, {}});
  ASSERT_TRUE(resp2.read_message(m1).ok());
  auto m2 = resp2.write_message({}).value();
  auto bad = m2;
  bad.back() ^= 1;
  EXPECT_EQ(init.read_message(bad).error(), NoiseError::Decrypt);
  // m2 is the untouched message and would have been accepted had the damaged copy not been tried
  // first.
  EXPECT_EQ(init.read_message(m2).error(), NoiseError::WrongState);
  EXPECT_EQ(init.write_message({}).error(), NoiseError::WrongState);
}

// The transport keys are handed out once, so no two channels share nonces.
TEST(Noise, TransportKeysAreTakenOnce) {
  tamba::crypto::Secret32 a, b;
  a[0] = 1;
  b[0] = 2;
  HandshakeState init({Pattern::XX, true, {}, a, {}, {}});
  HandshakeState resp({Pattern::XX, false, {}, b, {}, {}});
  EXPECT_EQ(init.into_transport().error(), NoiseError::WrongState);  // before the end: not spent
  // XX takes three messages, so both sides are finished after these three lines. That they succeed
  // also shows that asking too early for the keys did not spoil the state, unlike a failed read or
  // write.
  ASSERT_TRUE(resp.read_message(init.write_message({}).value()).ok());
  ASSERT_TRUE(init.read_message(resp.write_message({}).value()).ok());
  ASSERT_TRUE(resp.read_message(init.write_message({}).value()).ok());
  auto first = init.into_transport();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(init.into_transport().error(), NoiseError::WrongState);
  auto theirs = resp.into_transport().value();
  const std::uint8_t msg[3] = {1, 2, 3};
  std::vector<std::uint8_t> ct(3 + kTagLen), pt(3);
  first->send.seal(0, {}, msg, ct.data());
  EXPECT_TRUE(theirs.recv.open(0, {}, ct, pt.data()));
}

}  // namespace
