// Over random instances of the test schema: the size equals the bytes
// written, decoding gives the value back, and writing it again gives the
// same bytes.
#include <gtest/gtest.h>

#include "random_messages.hpp"
#include "support.hpp"

namespace tp = tamba::proto;
using namespace tamba::proto::wiretest;

namespace {

// Maps with two or more pairs may be written in another order.
bool order_free(const Envelope& e) {
  const Settings* s = e.body.settings();
  return !s || s->values.size() < 2;
}

// A nested length prefix that disagreed with its bytes would fail the
// decode with an overrun or underflow, so the round trip checks those too.
TEST(WireProperty, RandomEnvelopesRoundTrip) {
  wiretest::RandomMessages gen(20261231);
  for (int i = 0; i < 3000; ++i) {
    Envelope e = gen.envelope();
    std::vector<uint8_t> bytes = tp::encode(e);
    ASSERT_EQ(encoded_len(e), bytes.size()) << i;

    auto frame = tp::decode<Envelope>(tp::Bytes(std::vector<uint8_t>(bytes)));
    ASSERT_TRUE(frame.ok()) << i << ": " << frame.error().to_string();
    ASSERT_EQ(*frame, e) << i;
    auto slice = tp::decode_slice<Envelope>(bytes);
    ASSERT_TRUE(slice.ok()) << i << ": " << slice.error().to_string();
    ASSERT_EQ(*slice, e) << i;

    std::vector<uint8_t> again = tp::encode(*frame);
    ASSERT_EQ(again.size(), bytes.size()) << i;
    if (order_free(e)) {
      ASSERT_EQ(wiretest::to_hex(again), wiretest::to_hex(bytes)) << i;
    }
  }
}

TEST(WireProperty, EveryNestedSizeMatchesItsBytes) {
  wiretest::RandomMessages gen(7);
  for (int i = 0; i < 500; ++i) {
    SessionList list = gen.session_list();
    size_t total = encoded_len(list);
    std::vector<uint8_t> out;
    tp::encode_append(list, out);
    ASSERT_EQ(out.size(), total);
    for (const SessionInfo& s : list.sessions) {
      std::vector<uint8_t> alone = tp::encode(s);
      ASSERT_EQ(alone.size(), encoded_len(s));
      if (s.usage) {
        ASSERT_EQ(tp::encode(*s.usage).size(), encoded_len(*s.usage));
      }
    }
  }
}

TEST(WireProperty, AppendKeepsWhatWasThere) {
  wiretest::RandomMessages gen(11);
  std::vector<uint8_t> out = {0xAB, 0xCD};
  Envelope e = gen.envelope();
  while (e.body.empty()) e = gen.envelope();
  tp::encode_append(e, out);
  ASSERT_EQ(out.size(), 2 + encoded_len(e));
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);
  auto back = tp::decode_slice<Envelope>(std::span<const uint8_t>(out).subspan(2));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
}

}  // namespace
