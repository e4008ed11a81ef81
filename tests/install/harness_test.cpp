/*
 * Checks the harness table and the text functions used with it: splitting, quoting and joining
 * command lines, building one from a launch request, and encoding text for pasting into a
 * terminal. The functions run on values in memory, with no files or processes. The launch tests
 * fetch their rows with harness_by_id, so their expected arguments follow from the table's
 * content.
 */
#include "tamba-core/host/cli/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace tamba::core::cli {
namespace {

using ::testing::ElementsAre;
using V = std::vector<std::string>;

TEST(HarnessTable, RowsInOrderWithTheirLookups) {
  auto rows = harness_profiles();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "claude");
  EXPECT_EQ(rows[1].id, "codex");
  EXPECT_EQ(rows[2].id, "antigravity");
  EXPECT_EQ(rows[2].command(), "agy");
  // Numbers count from 1, so 2 is rows[1] and 0 finds nothing. Comparing addresses shows that the
  // lookups return the table's own rows and not copies.
  EXPECT_EQ(harness_by_number(2), &rows[1]);
  EXPECT_EQ(harness_by_number(0), nullptr);
  EXPECT_EQ(harness_by_id("codex"), &rows[1]);
  EXPECT_EQ(harness_by_command("agy"), &rows[2]);
  // Commands match with their exact case.
  EXPECT_EQ(harness_by_command("Claude"), nullptr);
  EXPECT_EQ(rows[0].modes[3].id, "bypassPermissions");
  EXPECT_EQ(rows[0].modes[3].shown, 2u);
  EXPECT_EQ(rows[1].permissions[2].args.size(), 4u);
  EXPECT_TRUE(rows[1].permissions[3].risky);
  EXPECT_TRUE(rows[1].effort_command.empty());
}

// The bundle path counts with either kind of slash, but just for a row that has a marker: the same
// folder gives false for claude and for an unknown command.
TEST(HarnessTable, InstallMarkerOnlyForItsRow) {
  EXPECT_TRUE(harness_install_marker_match(
      "agy", "/Applications/Antigravity.app/Contents/Resources/app/bin/agy"));
  EXPECT_TRUE(harness_install_marker_match("agy", "C:\\X.app\\Contents\\Resources\\app\\bin\\agy"));
  EXPECT_FALSE(harness_install_marker_match("agy", "/usr/bin/agy"));
  EXPECT_FALSE(harness_install_marker_match(
      "claude", "/Applications/X.app/Contents/Resources/app/bin/claude"));
  EXPECT_FALSE(harness_install_marker_match("nope", "/x.app/Contents/Resources/app/bin/nope"));
}

TEST(LaunchLine, Split) {
  // Quotes make a word exist even when it is empty, and adjoining pieces form one word. Inside
  // double quotes a backslash escapes a double quote, "$", a backtick or another backslash, and
  // stays in place before anything else, as in "a\q". A lone backslash at the end gives an empty
  // word, and an open quote runs to the end of the line.
  const std::pair<const char*, V> cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"'ab''cd'", {"abcd"}},
      {"x\"\"", {"x"}},
      {"\"\"", {""}},
      {"\\", {""}},
      {"\"a\\q\"", {"a\\q"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"\\$\\`\\\\\"", {"$`\\"}},
      {"a\\ b", {"a b"}},
      {"  a\t\n b\xe3\x80\x80"
       "c ",
       {"a", "b", "c"}},  // U+3000 is white space
      {"'un closed", {"un closed"}},
      {"", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(launch_args_split(in), out) << in;
}

TEST(LaunchLine, QuoteAlt) {
  // An empty word needs '' or it would vanish from the line. Letters outside ASCII stay bare,
  // while blanks and "$" force quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"it's", "'it'\\''s'"},           {"", "''"},       {"M\xc3\xbcller-42", "M\xc3\xbcller-42"},
      {"-_./:=,+@%^~", "-_./:=,+@%^~"}, {"a b", "'a b'"}, {"$HOME", "'$HOME'"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(shell_quote_word_alt(in), out) << in;
  EXPECT_EQ(launch_args_join({}), "");
  EXPECT_EQ(launch_args_join({"claude", "--x", "a b"}), "claude --x 'a b'");
}

TEST(LaunchLine, JoinThenSplitGivesTheWordsBack) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 gen(7);
  const std::string alphabet[] = {"a", " ",  "'",        "\"", "\\", "$",
                                  "`", "\t", "\xc3\xa4", "-",  "\n", "~"};
  for (int round = 0; round < 500; ++round) {
    // Zero to four words of zero to five pieces, so empty lists and empty words occur too. "ä" is
    // one piece of two bytes and is never cut in half.
    V words(gen() % 5);
    for (auto& w : words) {
      auto len = gen() % 6;
      for (unsigned i = 0; i < len; ++i) w += alphabet[gen() % std::size(alphabet)];
    }
    EXPECT_EQ(launch_args_split(launch_args_join(words)), words) << launch_args_join(words);
  }
}

TEST(LaunchLine, Build) {
  const Harness* claude = harness_by_id("claude");
  const Harness* codex = harness_by_id("codex");
  // The order of the result is fixed: permission, model, effort, then the request's own arguments
  // at the end.
  LaunchRequest c{"claude", "claude", "acceptEdits", "opus", "high", {"--verbose"}, {{"A", "1"}}};
  auto line = launch_command_line_build(c, claude);
  EXPECT_THAT(line.argv, ElementsAre("claude", "--permission-mode", "acceptEdits", "--model",
                                     "opus", "--effort", "high", "--verbose"));
  EXPECT_EQ(line.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));

  // Codex takes the effort as a configuration setting after -c, where claude has a flag for it.
  // Empty permission and model add nothing.
  LaunchRequest x{"codex", "codex", "", "", "xhigh", {}, {}};
  EXPECT_THAT(launch_command_line_build(x, codex).argv,
              ElementsAre("codex", "-c", "model_reasoning_effort=xhigh"));
  // A permission the row doesn't know is left out silently, so the line equals the one before.
  x.permission = "unknown";
  EXPECT_THAT(launch_command_line_build(x, codex).argv,
              ElementsAre("codex", "-c", "model_reasoning_effort=xhigh"));

  c.harness.clear();  // no harness: the profile is ignored
  EXPECT_THAT(launch_command_line_build(c, claude).argv, ElementsAre("claude", "--verbose"));
  c.harness = "claude";
  EXPECT_THAT(launch_command_line_build(c, nullptr).argv, ElementsAre("claude", "--verbose"));
}

TEST(TypedText, PasteEncode) {
  EXPECT_EQ(text_normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  // Without bracketed paste each line break, "\r\n" included, becomes one "\r", the byte the Enter
  // key sends. With it the breaks are "\n" between the start and end marks. Empty text gives no
  // bytes at all, not even the marks.
  EXPECT_EQ(paste_encode("a\r\nb\rc\nd", false), "a\rb\rc\rd");
  EXPECT_EQ(paste_encode("x\r\ny", true), "\x1b[200~x\ny\x1b[201~");
  EXPECT_EQ(paste_encode("", true), "");
  EXPECT_EQ(paste_encode("", false), "");
}

}  // namespace
}  // namespace tamba::core::cli
