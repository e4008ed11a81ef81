/*
 * Compares JSON quoting in both escape styles with exact literals, then parses each result back
 * with Boost.JSON, so the expected text and the round trip are checked separately.
 */
#include "tamba-core/host/json_text/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tamba::core::json_text {
namespace {

// The buffer starts as "x" so the expected strings show that quoting appends to it; substr(1)
// drops that byte before parsing.
std::string quoted(std::string_view text, JsonEscapes escapes) {
  std::string out = "x";
  json_quote_into(out, text, escapes);
  return out;
}

TEST(JsonQuote, EscapeForms) {
  struct Case {
    std::string_view text;
    std::string_view short_forms;
    std::string_view tab_newline_only;
  };
  const Case cases[] = {
      {"plain", R"(x"plain")", R"(x"plain")"},
      {"a\"b\\c", R"(x"a\"b\\c")", R"(x"a\"b\\c")"},
      {"\t\n\r", R"(x"\t\n\r")", R"(x"\t\n\r")"},
      {"\b\f", R"(x"\b\f")", R"(x"\u0008\u000c")"},
      {std::string_view("\x00\x01\x1f", 3), R"(x"\u0000\u0001\u001f")", R"(x"\u0000\u0001\u001f")"},
      {"\x7f/é", "x\"\x7f/é\"", "x\"\x7f/é\""},
      // Past the word-at-a-time scan of the plain start.
      {"0123456789abcdefghij\"klmnopqrstuvwxyz\f", R"(x"0123456789abcdefghij\"klmnopqrstuvwxyz\f")",
       R"(x"0123456789abcdefghij\"klmnopqrstuvwxyz\u000c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text, JsonEscapes::short_forms), c.short_forms) << c.text;
    EXPECT_EQ(quoted(c.text, JsonEscapes::tab_newline_only), c.tab_newline_only) << c.text;
    // Both read back as the text.
    for (auto e : {JsonEscapes::short_forms, JsonEscapes::tab_newline_only})
      EXPECT_EQ(boost::json::parse(quoted(c.text, e).substr(1)).as_string(), c.text);
  }
  // The pretty and compact writers quote the same way.
  EXPECT_EQ(json_compact(boost::json::value("\b\x01")), R"("\b\u0001")");
}

}  // namespace
}  // namespace tamba::core::json_text
