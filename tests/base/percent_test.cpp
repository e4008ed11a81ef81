#include "tamba-base/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamba {
namespace {

TEST(Percent, EncodeComponent) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"user@host:pw", "user%40host%3Apw"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},
      {" /é", "%20%2F%C3%A9"},
      {"/?#[]%+", "%2F%3F%23%5B%5D%25%2B"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.want) << c.in;

  std::string out = "x=";
  percent_encode_into(out, "a&b");
  EXPECT_EQ(out, "x=a%26b");
}

TEST(Percent, Decode) {
  struct Case {
    std::string in;
    std::optional<std::string> strict;  // nothing: refused
    std::string lenient;
  } cases[] = {
      {"", "", ""},
      {"a+b", "a b", "a b"},
      {"%20", " ", " "},
      {"%41%6a", "Aj", "Aj"},
      {"%2B", "+", "+"},
      {"100%25", "100%", "100%"},
      {"%c3%a9", "\xc3\xa9", "\xc3\xa9"},
      {"%ff", "\xff", "\xff"},
      {"%", std::nullopt, "%"},
      {"%4", std::nullopt, "%4"},
      {"a%4", std::nullopt, "a%4"},
      {"%g0", std::nullopt, "%g0"},
      {"%0g", std::nullopt, "%0g"},
      {"%%41", std::nullopt, "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_strict(c.in), c.strict) << c.in;
    EXPECT_EQ(percent_decode(c.in), c.lenient) << c.in;
  }
}

}  // namespace
}  // namespace tamba
