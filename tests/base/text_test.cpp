#include "tamba-base/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tamba-base/clip.hpp"
#include "tamba-base/random_token.hpp"
#include "tamba-base/wall_clock.hpp"

namespace tamba {
namespace {

TEST(Text, TrimAndValidate) {
  EXPECT_EQ(trim_space("\u3000\u00a0 a b \u2029\t"), "a b");
  EXPECT_EQ(trim_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_space("\xff "), "\xff");
  EXPECT_TRUE(utf8_valid("héllo 界"));
  EXPECT_FALSE(utf8_valid("\xc0\xaf"));
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
}

TEST(Text, TrimAsciiTakesOnlyItsSet) {
  struct Case {
    std::string_view in, chars, want;
  } cases[] = {
      {" \t a b \r\n", " \t\r\n", "a b"},
      {"\f x \v", " \t\r\n", "\f x \v"},
      {"\f x \v", " \t\n\r\f\v", "x"},
      {"\r\n", " \t", "\r\n"},
      {" \t ", " \t", ""},
      {"", " ", ""},
      {"\u3000x", " ", "\u3000x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in, c.chars), c.want) << c.in;
}

TEST(Text, AsciiLowerKeepsOtherBytes) {
  EXPECT_EQ(ascii_lower("HTTP://Ex.AMPLE"), "http://ex.ample");
  EXPECT_EQ(ascii_lower("\xc3\x89Z"), "\xc3\x89z");
}

TEST(Text, NameClip64) {
  const std::string seventy(70, 'n');
  const std::string spaced = std::string(60, 'a') + "    tail";
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "界";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {seventy, std::string(64, 'n')}, {spaced, std::string(60, 'a')},
      {wide, wide.substr(0, 64 * 3)},  {" \t\u3000 ", ""},
      {"  Ada's Mac  ", "Ada's Mac"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_clip64(c.in), c.want) << c.in;
}

TEST(WallClock, NowMs) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch - seconds(5)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch + milliseconds(1500) + microseconds(999)), 1500u);
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

TEST(RandomToken, IsBase32) {
  for (std::size_t n : {0u, 1u, 2u, 5u, 10u, 16u, 32u}) {
    const std::string token = random_token(n);
    EXPECT_EQ(token.size(), (n * 8 + 4) / 5) << n;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  }
  EXPECT_EQ(random_token(16).size(), 26u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_token(16));
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tamba
