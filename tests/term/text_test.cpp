// Hashes, notification texts and the pacing deadline: the pure rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "tamba-term/hash.hpp"
#include "tamba-term/notify.hpp"
#include "tamba-term/pace.hpp"

namespace tamba::term {
namespace {

using namespace std::chrono_literals;

TEST(TermHash, TextHashZeroOnlyForEmpty) {
  // Zero can stand for an empty row because every other text gets its lowest bit set and so cannot
  // hash to 0.
  EXPECT_EQ(term_row_text_hash(""), 0u);
  for (const char* s : {"a", " ", "12345678", "123456789", "hello world, a longer row"})
    EXPECT_EQ(term_row_text_hash(s) & 1, 1u) << s;
  EXPECT_NE(term_row_text_hash("ab"), term_row_text_hash("ba"));
  // Zero padding of the last chunk does not make a text equal its padded form.
  EXPECT_NE(term_row_text_hash("a"), term_row_text_hash(std::string("a\0", 2)));
}

// The rule's own values: the length, then 8-byte little-endian chunks (the
// last zero-padded), each rotated in and multiplied; the lowest bit set.
TEST(TermHash, TextHashValuesAreTheRules) {
  // "12345678" fills one chunk exactly, while "123456789" puts a single byte into a second, padded
  // chunk. Changing the rule in any step breaks these values.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},
      {"a", 0xb0ad2f80efa4afd5},
      {"hello", 0xd76e0ef553a10d69},
      {"12345678", 0x6532e5a1a54eb585},
      {"123456789", 0xbac63c85db0e1e8b},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(term_row_text_hash(text), hash) << text;
}

TEST(TermHash, SipHashDoesNotDependOnHowBytesArrive) {
  const std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
  SipHasher whole;
  whole.write(data);
  // The cuts at 0 and at the full size make one of the two writes empty, which must not change the
  // hash.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    SipHasher parts;
    parts.write(data.substr(0, cut));
    parts.write(data.substr(cut));
    // The same whole hasher is finished on every turn, so finish must leave its state as it was.
    EXPECT_EQ(parts.finish(), whole.finish()) << cut;
  }
  SipHasher ints, bytes;
  // Integers go in with the low byte first, so 0x0201 becomes 01 02. The last value starts at byte
  // 6 and therefore crosses an 8-byte boundary.
  ints.u16(0x0201);
  ints.u32(0x06050403);
  ints.u64(0x0e0d0c0b0a090807);
  bytes.write("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 14);
  EXPECT_EQ(ints.finish(), bytes.finish());
}

TEST(TermHash, SipHash13KnownAnswers) {
  // CPython's bytes hash is SipHash-1-3; with PYTHONHASHSEED=0 its key is
  // all zeros: `PYTHONHASHSEED=0 python3 -c "print(hex(hash(b'a') % 2**64))"`.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"hello world", 0xb1b1f2e707e4ac8aULL},
  };
  // Each text needs a new hasher, as write adds to what was written before. The lengths 1, 8 and
  // 11 cover a lone tail, a full block and a block with a tail.
  for (const auto& [text, want] : cases) {
    SipHasher h;
    h.write(text);
    EXPECT_EQ(h.finish(), want) << text;
  }
}

struct CleanCase {
  std::string in;
  // Counts characters and not bytes: three Chinese characters of three bytes each fit a limit of
  // 3.
  std::size_t limit;
  std::string out;
};

TEST(TermNotify, TextsFoldToOneBoundedLine) {
  const std::string a130(130, 'a');
  // The ellipsis comes on top of the limit, so 130 letters give 120 and the mark. Trailing blanks
  // go before the length is judged: 120 letters and three spaces get no mark. A blank just before
  // the cut stays, as in "ab cd" with limit 3.
  const CleanCase cases[] = {
      {"a\tb\n\nc", 120, "a b c"},
      {"   ", 120, ""},
      {"\x01\x02\x1b\x7f", 600, ""},
      {"  lead and trail  ", 120, "lead and trail"},
      {a130, 120, std::string(120, 'a') + "\u2026"},
      {std::string(120, 'a'), 120, std::string(120, 'a')},
      {std::string(120, 'a') + "   ", 120, std::string(120, 'a')},
      {"x\u3000y\u00a0z\u2028w\u0085v", 120, "x y z w v"},
      {"\xc2\x9bq", 120, "q"},  // C1 control
      {"\xffok", 120, "\ufffdok"},
      {"\u4e2d\u6587\u6807\u9898", 3, "\u4e2d\u6587\u6807\u2026"},
      {"ab cd", 3, "ab \u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify_text_clean(c.in, c.limit), c.out) << c.in;
}

TEST(TermPace, NextDeadline) {
  // An hour past the clock's zero, so that times some milliseconds before now do not fall below
  // zero.
  const TimePoint now = TimePoint{} + 1h;
  struct Case {
    std::optional<Duration> last_flush_ago, first_pending_ago, requested_in;
    bool held;
    Duration expect;  // from now
  };
  // A flush comes no sooner than 16 ms after the last one: 10 ms ago leaves 6. Held output waits
  // until 16 ms after it first became pending: 5 ms ago leaves 11. A request can shorten that
  // wait, as 3 ms does, but not lengthen it, as 30 ms shows. When both limits apply the later one
  // wins: 15 over 11 in the last case.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, 0ms},
      {10ms, std::nullopt, std::nullopt, false, 6ms},
      {std::nullopt, 5ms, std::nullopt, true, 11ms},
      {std::nullopt, std::nullopt, std::nullopt, true, 16ms},
      {std::nullopt, 2ms, 30ms, false, 14ms},
      {std::nullopt, 2ms, 3ms, false, 3ms},
      {40ms, 5ms, std::nullopt, true, 11ms},
      {1ms, 5ms, std::nullopt, true, 15ms},
  };
  for (const auto& c : cases) {
    PaceState s = pace_state_new();
    if (c.last_flush_ago) s.last_flush = now - *c.last_flush_ago;
    if (c.first_pending_ago) s.first_pending = now - *c.first_pending_ago;
    if (c.requested_in) s.requested_flush = now + *c.requested_in;
    EXPECT_EQ(pace_next_deadline(s, now, c.held) - now, c.expect);
    // After the call first_pending holds a value, even in the cases that did not set it.
    ASSERT_TRUE(s.first_pending.has_value());
  }
}

}  // namespace
}  // namespace tamba::term
