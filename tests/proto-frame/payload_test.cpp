// Unpacking of compressed Output, Snapshot history and file-tree payloads,
// with zstd fixtures made here.

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "tamba-proto/payload/payload.hpp"
#include "tests/proto-frame/support.hpp"

namespace {

namespace p = tamba::proto;
using namespace frametest;
using Kind = p::PayloadUnpackError::Kind;

// Makes one zstd frame at level 3 in a buffer sized for the worst case, then trims it to the bytes
// used. Empty input still gives a non-empty frame, which is different from empty `Bytes`. A
// `std::string` argument keeps its zero bytes, while a bare literal stops at its first one.
Bytes zstd(std::string_view plain) {
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return Bytes(std::move(out));
}

// Takes the wording from the linked zstd library, so the expectation follows that library's own
// error strings.
std::string zstd_text(ZSTD_ErrorCode code) {
  return std::string("bad compressed output: ") + ZSTD_getErrorString(code);
}

// `raw_len` is the size the sender declares. It is not derived from the data, so a case can make
// the two disagree.
v1::Output output(Bytes data, int32_t compression, uint32_t raw_len) {
  v1::Output o;
  o.data = std::move(data);
  o.compression = compression;
  o.raw_len = raw_len;
  return o;
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(CompressedPayload, OutputOtherThanCompressionOneIsDataUnchanged) {
  // Only the value 1 selects zstd. For these others, negative and unknown ones included, the
  // declared length is not checked either: 0xFFFFFFFF lies far above the limit and the data still
  // comes back as it is.
  for (int32_t compression : {0, 7, -1, 2}) {
    auto r = p::output_payload_unpack(
        output(Bytes::copy(std::string_view("raw")), compression, 0xFFFFFFFF));
    ASSERT_TRUE(r.ok()) << compression;
    EXPECT_EQ(as_text(*r), "raw") << compression;
  }
}

TEST(CompressedPayload, CompressedOutput) {
  // Exactly the largest size that may be declared. The repeated byte packs very small, so it is
  // the unpacked size that is tested here.
  std::string big(16'777'216, 'x');
  struct Case {
    const char* name;
    v1::Output output;
    std::string want;   // bytes, when unpacked
    std::string error;  // text, when refused
  };
  // The declared size acts as an upper bound and not as an exact size. "hello" declared as 100
  // comes back as 5 bytes, and declared as 4 it fails because the output has no room. A
  // declaration of 16,777,217 is refused before the data is looked at: the bytes "junk" would
  // otherwise give a zstd error. Empty data unpacks to nothing, although it is not a zstd frame.
  const Case cases[] = {
      {"exact size", output(zstd("hello"), 1, 5), "hello", ""},
      {"nothing declared, nothing packed", output(zstd(""), 1, 0), "", ""},
      {"nothing declared, something packed", output(zstd("a"), 1, 0), "",
       zstd_text(ZSTD_error_dstSize_tooSmall)},
      {"declared larger than the content", output(zstd("hello"), 1, 100), "hello", ""},
      {"declared size at the limit", output(zstd(big), 1, 16'777'216), big, ""},
      {"declared size above the limit, not even zstd",
       output(Bytes::copy(std::string_view("junk")), 1, 16'777'217), "", "output too large"},
      {"content longer than declared", output(zstd("hello"), 1, 4), "",
       zstd_text(ZSTD_error_dstSize_tooSmall)},
      {"not zstd", output(Bytes::copy(std::string_view("plain text here")), 1, 100), "",
       zstd_text(ZSTD_error_prefix_unknown)},
      {"empty data is no frame at all", output(Bytes(), 1, 10), "", ""},
      {"cut frame", output(zstd("hello").slice(0, 6), 1, 10), "",
       zstd_text(ZSTD_error_srcSize_wrong)},
  };
  for (const auto& c : cases) {
    auto r = p::output_payload_unpack(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      // Comparing inside EXPECT_TRUE keeps a failure from printing both values, which are 16 MiB
      // long in one case.
      EXPECT_TRUE(as_text(*r) == c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      // TooLarge is kept for a declared size above the limit. Content that outgrows a permitted
      // declaration is a zstd failure and has kind Text.
      EXPECT_EQ(r.error().kind(), c.error == "output too large" ? Kind::TooLarge : Kind::Text)
          << c.name;
    }
  }
}

// Gives the plain Protobuf encoding, the form a packed history has before compression.
std::string history_bytes(const v1::SnapshotHistory& h) {
  std::vector<uint8_t> out;
  p::encode_append(h, out);
  return as_text(out);
}

TEST(CompressedPayload, SnapshotWithoutPackedSharesItsOwnLines) {
  v1::Snapshot s;
  s.scrollback = {Bytes::copy(std::string_view("one")), Bytes::copy(std::string_view("two"))};
  s.region_history = {Bytes::copy(std::string_view("r"))};
  // An oversized declaration has no effect while `packed` is empty.
  s.packed_len = 0xFFFFFFFF;
  auto r = p::snapshot_history_unpack(s);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->scrollback.size(), 2u);
  ASSERT_EQ(r->region_history.size(), 1u);
  // Equal pointers show that the lines are shared with the snapshot and not copied.
  EXPECT_EQ(r->scrollback[0].data(), s.scrollback[0].data());
  EXPECT_EQ(r->scrollback[1].data(), s.scrollback[1].data());
  EXPECT_EQ(r->region_history[0].data(), s.region_history[0].data());
}

TEST(CompressedPayload, PackedSnapshotHistory) {
  v1::SnapshotHistory h;
  // The empty line in the middle must survive: a repeated field encodes it as a tag and a zero
  // length, so the positions of later lines do not shift.
  h.scrollback = {Bytes::copy(std::string_view("line 1")), Bytes(),
                  Bytes::copy(std::string_view("line 3"))};
  h.region_history = {Bytes::copy(std::string_view("top"))};
  std::string encoded = history_bytes(h);

  struct Case {
    const char* name;
    Bytes packed;
    uint32_t packed_len;
    std::string error;
  };
  // The limit is 67,108,864 here, four times the one for Output. The encoded history has 23 bytes
  // (8 + 2 + 8 for the lines, 5 for "top"), so declaring 22 leaves too little room. The last two
  // cases unpack correctly and fail in the Protobuf step: 0a 05 announces five bytes for field 1
  // with none behind it, and 10 01 marks field 2 as a varint.
  const Case cases[] = {
      {"exact size", zstd(encoded), uint32_t(encoded.size()), ""},
      {"declared size at the limit", zstd(encoded), 67'108'864, ""},
      {"declared size above the limit", zstd(encoded), 67'108'865, "output too large"},
      {"content longer than declared", zstd(encoded), uint32_t(encoded.size() - 1),
       zstd_text(ZSTD_error_dstSize_tooSmall)},
      {"not a SnapshotHistory", zstd("\x0a\x05"), 2,
       "bad compressed output: failed to decode Protobuf message: SnapshotHistory.scrollback: "
       "buffer underflow"},
      {"wrong wire type", zstd("\x10\x01"), 2,
       "bad compressed output: failed to decode Protobuf message: SnapshotHistory.region_history: "
       "invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& c : cases) {
    v1::Snapshot s;
    // Set beside `packed` to show which one wins: the result has to equal `h`, so this line must
    // not appear in it.
    s.scrollback = {Bytes::copy(std::string_view("ignored"))};
    s.packed = c.packed;
    s.packed_len = c.packed_len;
    auto r = p::snapshot_history_unpack(s);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_TRUE(*r == h) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(CompressedPayload, DecodedHistoryOwnsItsLines) {
  v1::SnapshotHistory h;
  h.scrollback = {Bytes::copy(std::string_view("abc"))};
  std::string encoded = history_bytes(h);
  // The decoder gets a plain vector, and the line's address is then checked against that range.
  // The lines have to stay valid once the input is freed.
  std::vector<uint8_t> input(encoded.begin(), encoded.end());
  auto r = p::decode_snapshot_history(input);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->scrollback.size(), 1u);
  const uint8_t* line = r->scrollback[0].data();
  EXPECT_TRUE(line < input.data() || line >= input.data() + input.size());
  EXPECT_TRUE(*r == h);
}

TEST(CompressedPayload, FileTreeListing) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    // Cases with zero bytes are built from a pointer and a length, because construction from a
    // literal alone would end at the first zero.
    std::string plain;
    Paths want;
  };
  // Paths are separated by zero bytes and empty parts are dropped, so a final zero is optional.
  // Invalid UTF-8 becomes U+FFFD (ef bf bd) instead of failing the listing. A sequence that starts
  // validly but is cut gives one replacement: e2 82 becomes a single U+FFFD. Where the second byte
  // already rules the sequence out, each byte gets its own: c0 80 gives two, ed a0 80 three and f4
  // 90 80 80 four. A zero byte also ends a sequence, so two cut sequences around one stay two
  // paths.
  const Case cases[] = {
      {"empty parts dropped", std::string("a\0\0bcd\0", 7), {"a", "bcd"}},
      {"no zero byte", "src/main.rs", {"src/main.rs"}},
      {"leading zero", std::string("\0x", 2), {"x"}},
      {"only zeros", std::string("\0\0", 2), {}},
      {"valid UTF-8 kept", "d\xC3\xA9j\xC3\xA0/\xE6\x96\x87", {"d\xC3\xA9j\xC3\xA0/\xE6\x96\x87"}},
      {"stray byte",
       std::string("a\xFF"
                   "b\0",
                   4),
       {"a\xEF\xBF\xBD"
        "b"}},
      {"cut sequence", std::string("\xE2\x82\0\xF0\x9F\x98", 6), {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"cut sequence then ASCII", "\xE2\x82x", {"\xEF\xBF\xBDx"}},
      {"overlong", "\xC0\x80", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"surrogate", "\xED\xA0\x80", {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    v1::FsTreeListing l;
    l.packed = zstd(c.plain);
    l.packed_len = uint32_t(c.plain.size());
    auto r = p::fs_tree_listing_unpack(l);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.name;
  }

  v1::FsTreeListing none;
  // With nothing packed the result is an empty list, and the oversized declaration is not checked.
  none.packed_len = 0xFFFFFFFF;
  auto empty = p::fs_tree_listing_unpack(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  v1::FsTreeListing huge;
  huge.packed = zstd("a");
  // The content is a single byte, so the refusal comes from the declared size alone.
  huge.packed_len = 16'777'217;
  auto refused = p::fs_tree_listing_unpack(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "output too large");
  // The limit itself is accepted, and the result holds just the unpacked byte, not padding up to
  // the declared size.
  huge.packed_len = 16'777'216;
  auto at_limit = p::fs_tree_listing_unpack(huge);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(*at_limit, Paths{"a"});
}

}  // namespace
