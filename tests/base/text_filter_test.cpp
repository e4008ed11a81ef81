// The character filters and the first non-blank line.
#include <gtest/gtest.h>

#include "tamba-base/text_filter.hpp"

namespace tamba {
namespace {

TEST(TextFilter, Filters) {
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

TEST(TextFilter, FirstNonblankLine) {
  LineCursor lines("\n   \r\n  1.2.3  \nnext\n");
  EXPECT_EQ(lines.first_nonblank_line().value_or("-"), "1.2.3");
  EXPECT_EQ(lines.first_nonblank_line().value_or("-"), "next");
  EXPECT_FALSE(lines.first_nonblank_line());
  LineCursor blank(" \t\n \n");
  EXPECT_FALSE(blank.first_nonblank_line());
}

}  // namespace
}  // namespace tamba
