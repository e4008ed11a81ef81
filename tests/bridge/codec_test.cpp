#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>

#include "tamba-ffi/bridge/codec.hpp"
#include "tamba-ffi/bridge/report.hpp"

// Byte fixtures keep their hand-made layout.
// clang-format off

namespace tamba::ffi::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const Writer& w) { return Bytes(w.data(), w.data() + w.size()); }

TEST(BridgeCodec, Utf8Validity) {
  struct Case {
    Bytes in;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, true},
      {{0xC3, 0xA9}, true},                    // é
      {{0xE4, 0xB8, 0xAD}, true},              // 中
      {{0xF0, 0x9F, 0x98, 0x80}, true},        // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},        // U+10FFFF
      {{0xC3, 0x28}, false},                   // bad continuation
      {{0xC0, 0x80}, false},                   // overlong NUL
      {{0xE0, 0x80, 0xAF}, false},             // overlong
      {{0xED, 0xA0, 0x80}, false},             // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},       // above U+10FFFF
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, false}, // five-byte form
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xE4, 0xB8}, false},  // cut after ASCII run
      {{0x80}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in.data(), c.in.size()), c.valid) << ::testing::PrintToString(c.in);
  }
}

TEST(BridgeCodec, ShortReadLeavesThePositionAtTheEnd) {
  const Bytes in = {1, 2, 3};
  Reader r(in.data(), in.size(), in.size());
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_THROW(r.u32(), Abort);
  EXPECT_EQ(r.position(), 3u);
}

TEST(BridgeCodec, ReadPastTheDataLengthFailsTheEndCheck) {
  const Bytes in = {1, 0, 0, 0, 9};  // a u32 within capacity but past data length 2
  Reader r(in.data(), in.size(), 2);
  EXPECT_EQ(r.u32(), 1u);
  try {
    r.finish();
    FAIL();
  } catch (const Abort& a) {
    EXPECT_NE(std::string(a.what()).find("left: 4\n right: 2"), std::string::npos);
  }
}

TEST(BridgeCodec, WriterLayout) {
  Writer w(Action::success);
  w.boolean(true);
  w.u16(0x0102);
  w.i32(-2);
  w.i64(-1);
  w.f64(1.0);
  w.string("idle");
  w.optional_string(std::nullopt);
  w.strings({"a"});
  EXPECT_EQ(bytes(w), (Bytes{0, 1, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 4, 0, 0, 0, 'i', 'd', 'l', 'e',
                             0, 1, 0, 0, 0, 1, 0, 0, 0, 'a'}));
  std::size_t n = 0;
  std::uint8_t* p = w.release(n);
  EXPECT_EQ(n, 42u);
  EXPECT_EQ(w.size(), 0u);
  std::free(p);
}

TEST(BridgeCodec, CountsAboveTheLimitAbortInsteadOfTruncating) {
  constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
  Writer w(Action::success);
  w.count(limit);
  EXPECT_THROW(w.count(limit + 1), Abort);
  EXPECT_THROW(w.count(std::size_t{1} << 32), Abort);  // low 32 bits would read as 0
  // A byte list of 2^31 bytes, never touched: refused before any copy.
  const std::size_t size = limit + 1;
  void* big = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  Writer v(Action::success);
  EXPECT_THROW(v.bytes({static_cast<const std::uint8_t*>(big), size}), Abort);
  EXPECT_THROW(v.string({static_cast<const char*>(big), size}), Abort);
  EXPECT_EQ(v.size(), 1u);
  munmap(big, size);
}

TEST(BridgeReport, Layout) {
  struct Case {
    tamba::Error error;
    std::string text;
  };
  tamba::Error traced = tamba::Error("root").context("top");
  traced.set_backtrace("  0: main\n  1: start \n\n");
  const std::vector<Case> cases = {
      {tamba::Error("core_init first"), "core_init first"},
      {tamba::Error("disk full").context("Couldn't open the store"),
       "Couldn't open the store\n\nCaused by:\n    disk full"},
      {tamba::Error("c").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: c"},
      {tamba::Error("line one\nline two").context("a"), "a\n\nCaused by:\n    line one\n    line two"},
      {tamba::Error("y\nz").context("x").context("w"), "w\n\nCaused by:\n    0: x\n    1: y\n       z"},
      {traced, "top\n\nCaused by:\n    root\n\nStack backtrace:\n  0: main\n  1: start"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.error), c.text);

  tamba::Error many("e0");
  for (int k = 1; k <= 11; ++k) many = std::move(many).context("e" + std::to_string(k));
  const std::string text = report(many);
  EXPECT_NE(text.find("\n    9: e1\n   10: e0"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamba::ffi::bridge
// clang-format on
