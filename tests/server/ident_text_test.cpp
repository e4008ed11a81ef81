// Identifier texts: Crockford groups.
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

}  // namespace
}  // namespace tamba::core::server
