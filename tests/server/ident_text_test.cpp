// Identifier texts: Crockford groups, the character filters and the first
// non-blank line.
#include <gtest/gtest.h>

#include "tamba-core/service/server/ident_text.hpp"

namespace tamba::core::server {
namespace {

TEST(IdentText, Crockford) {
  EXPECT_EQ(crockford_text(0, 0, 16), std::string(16, '0'));
  EXPECT_EQ(crockford_text(31, 0, 1), "Z");
  EXPECT_EQ(crockford_text(32, 0, 2), "10");
  EXPECT_EQ(crockford_text(5, 3, 3), "");
  EXPECT_EQ(crockford_text(~u128(0), 25, 26), "7");
}

TEST(IdentText, Filters) {
  EXPECT_EQ(keep_code_chars("ab_c d-é9", 100), "abcd-9");
  EXPECT_EQ(keep_code_chars("abcdefg", 5), "abcde");
  EXPECT_EQ(keep_code_chars("abc", 0), "");
  EXPECT_EQ(keep_printable("a\tb\nc\x7f"
                           "d\xc2\x85"
                           "é😀",
                           100),
            "abcdé😀");
  EXPECT_EQ(keep_printable("é😀xyz", 2), "é😀");
  EXPECT_EQ(keep_printable_all("x\x01y"), "xy");
  EXPECT_EQ(keep_alnum("../AB/12.x"), "AB12x");
  EXPECT_EQ(keep_digits("v1.2-3"), "123");
}

TEST(IdentText, FirstNonblankLine) {
  LineCursor lines("\n   \r\n  1.2.3  \nnext\n");
  EXPECT_EQ(lines.first_nonblank_line().value_or("-"), "1.2.3");
  EXPECT_EQ(lines.first_nonblank_line().value_or("-"), "next");
  EXPECT_FALSE(lines.first_nonblank_line());
  LineCursor blank(" \t\n \n");
  EXPECT_FALSE(blank.first_nonblank_line());
}

}  // namespace
}  // namespace tamba::core::server
