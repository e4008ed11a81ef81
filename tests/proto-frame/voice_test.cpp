// Splitting the voice recognition stream into events.

#include <gtest/gtest.h>

#include <algorithm>

#include "tamba-proto/entry/entry.hpp"
#include "tamba-proto/entry/voice.hpp"
#include "tests/proto-frame/support.hpp"

namespace {

namespace p = tamba::proto;
using namespace frametest;

std::vector<uint8_t> voice_frame(std::vector<uint8_t> body) {
  size_t n = body.size();
  std::vector<uint8_t> out(4 + n);
  for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(n >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(VoiceStream, FramesAreTakenWholeAndBadOnesDropped) {
  v1::VoiceEvent hi{1, "hi", false, false, ""};
  auto good = voice_frame(p::encode_envelope({}));  // zero bytes: a default event
  auto text = voice_frame(unhex("08 01 12 02 68 69"));
  auto bad = voice_frame(unhex("12 01 ff"));
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    std::vector<v1::VoiceEvent> events;
    size_t kept;
  };
  const Case cases[] = {
      {"three bytes", unhex("01 00 00"), {}, 3},
      {"length 10 with 6 bytes after it", unhex("0a 00 00 00 01 02 03 04 05 06"), {}, 10},
      {"bad then good", cat({bad, text}), {hi}, 0},
      {"two and a partial", cat({good, text, unhex("05 00 00 00 08")}), {v1::VoiceEvent{}, hi}, 5},
  };
  for (auto c : cases) {
    auto r = p::take_voice_events(c.buffer);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->size(), c.events.size()) << c.name;
    for (size_t i = 0; i < r->size() && i < c.events.size(); ++i)
      EXPECT_TRUE((*r)[i] == c.events[i]) << c.name;
    EXPECT_EQ(c.buffer.size(), c.kept) << c.name;
  }
}

TEST(VoiceStream, OverlongFrameEndsTheStream) {
  auto text = voice_frame(unhex("12 02 68 69"));
  auto at_limit = voice_frame(std::vector<uint8_t>(p::kMaxVoiceFrameLen, 0));
  // 1 MiB of zero bytes is tag 0, so the frame is dropped, but it is read.
  auto buffer = cat({at_limit, text});
  auto r = p::take_voice_events(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(buffer.empty());

  buffer = cat({text, unhex("01 00 10 00")});  // 1 MiB + 1
  auto first = p::take_voice_events(buffer);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 1u) << "events before the bad length are handed on";
  EXPECT_EQ(hex(buffer), "01 00 10 00");
  for (int call = 0; call < 2; ++call) {
    auto r2 = p::take_voice_events(buffer);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(), "voice event frame too large");
    EXPECT_EQ(hex(buffer), "01 00 10 00");
  }

  // A frame that is dropped is still taken before the bad length fails.
  buffer = cat({voice_frame(unhex("00")), unhex("00 00 00 2a")});
  auto dropped = p::take_voice_events(buffer);
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE(dropped->empty());
  EXPECT_FALSE(p::take_voice_events(buffer).ok());
  EXPECT_EQ(hex(buffer), "00 00 00 2a");
}

}  // namespace
