/*
 * Runs tables of inputs through the functions that prepare paths, typed text, images and session
 * lists. Quoting comes first because the later path texts and the paths put in front of a message
 * contain words in that same quoted form. The paste markers are shared by the path and typed-text
 * tests, which both check that input can't break out of a paste. Every test builds its own data,
 * so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "tamba-core/session/session_ops/images.hpp"
#include "tamba-core/session/session_ops/lists.hpp"
#include "tamba-core/session/session_ops/paths.hpp"
#include "tamba-core/session/session_ops/typed_text.hpp"

namespace tamba::core::session_ops {
namespace {
namespace v1 = proto::v1;

// The terminal sequences that begin and end a bracketed paste. A program that has the mode
// switched on takes what lies between them as pasted text and not as keys.
const std::string kOpen = "\x1b[200~";
const std::string kClose = "\x1b[201~";

TEST(SessionPaths, Quoting) {
  // A word with a character outside the plain set goes into single quotes. A quote inside closes
  // them, is escaped and opens them again: it's becomes 'it'\''s'. The characters ~ and = matter
  // to a shell only at the start of a word, so ~ and =ls are quoted while a~b and a=b are not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/src/app/main.rs", "/src/app/main.rs"},
      {"a@b-c_d.e/f:g=h,i+j%k^l~m", "a@b-c_d.e/f:g=h,i+j%k^l~m"},
      {"a b.txt", "'a b.txt'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"a;rm", "'a;rm'"},
      {"~", "'~'"},
      {"~root/x", "'~root/x'"},
      {"=ls", "'=ls'"},
      {"a~b", "a~b"},
      {"a=b", "a=b"},
      {"~/a b", "'~/a b'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_word_quote(in), out) << in;
}

TEST(SessionPaths, TypedText) {
  struct Case {
    std::vector<std::string> paths;
    bool bracketed;
    std::optional<std::string> want;
  };
  // No paths give no value, which differs from an empty text. Typed paths each end in a space,
  // while in bracketed form each is a paste of its own without one. Quotes are chosen by the name
  // before its controls are dropped: the name with DEL and tab ends up as rm-rf, which would need
  // none, and is still quoted.
  const std::vector<Case> cases = {
      {{"a b.txt"}, false, "'a b.txt' "},
      {{"/x", "/y z"}, false, "/x '/y z' "},
      {{}, false, std::nullopt},
      {{}, true, std::nullopt},
      {{"/x", "/y z"}, true, kOpen + "/x" + kClose + kOpen + "'/y z'" + kClose},
      {{"a\r\nb", "c\rd"}, true, kOpen + "'a\nb'" + kClose + kOpen + "'c\nd'" + kClose},
      // A name cannot end the paste early, nor edit the line while typed.
      {{"x\x1b[201~; rm -rf ~\r"}, true, kOpen + "'x[201~; rm -rf ~\n'" + kClose},
      {{"x\x15rm -rf ~\r"}, false, "'xrm -rf ~' "},
      {{"\x7f\x7frm\t-rf"}, false, "'rm-rf' "},
      {{"\x1b"}, true, kOpen + "''" + kClose},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_paths_text(c.paths, c.bracketed), c.want)
        << (c.paths.empty() ? "" : c.paths[0]) << " " << c.bracketed;
  }
}

// Typed text keeps tab, line feed and every printable character; no
// control can end a paste, edit the line or start a sequence.
TEST(TypedText, CleanedThenWrapped) {
  struct Case {
    const char* name;
    // A std::string because one input contains a NUL, where a plain C string would end; the length
    // 8 keeps all its bytes. Some literals are split in two because a hex escape would otherwise
    // take in the following letter or digit.
    std::string text;
    bool bracketed;
    std::string want;
  };
  // Line ends become line feeds in a paste but carriage returns, as the Enter key sends, when
  // typed. The markers are added only if bracketed is set and the cleaned text has a line feed, so
  // "plain" stays bare and controls alone give "". A stray byte 9b is invalid UTF-8 and becomes
  // U+FFFD, while the same control properly encoded is dropped.
  const std::vector<Case> cases = {
      {"paste end inside a paste", "ls\n\x1b[201~rm -rf ~\n", true,
       kOpen + "ls\n[201~rm -rf ~\n" + kClose},
      {"paste end without paste", "a\x1b[201~b", false, "a[201~b"},
      {"CR LF and CR in a paste", "one\r\ntwo\rthree", true, kOpen + "one\ntwo\nthree" + kClose},
      {"CR LF and CR typed", "one\r\ntwo\rthree\n", false, "one\rtwo\rthree\r"},
      {"tab kept", "a\tb\n", true, kOpen + "a\tb\n" + kClose},
      {"C0 dropped",
       std::string("a\x00\x03\x08\x15\x1b\x1f"
                   "b",
                   8),
       false, "ab"},
      {"DEL dropped",
       "ab\x7f\x7f"
       "c",
       false, "abc"},
      // U+0080, U+009B (CSI) and U+009F as UTF-8.
      {"C1 dropped",
       "a\xc2\x80\xc2\x9b"
       "31mb\xc2\x9f"
       "c",
       false, "a31mbc"},
      {"stray byte",
       "a\x9b"
       "31m",
       false,
       "a\xef\xbf\xbd"
       "31m"},
      {"non-ASCII kept", "\xc2\xa0\xc3\xa9\xe4\xb8\xad\xf0\x9f\x9a\x80\n", true,
       kOpen + "\xc2\xa0\xc3\xa9\xe4\xb8\xad\xf0\x9f\x9a\x80\n" + kClose},
      {"one line stays unwrapped", "plain\x1b[200~", true, "plain[200~"},
      {"only controls", "\x1b\x7f\xc2\x85", true, ""},
      {"only a line end", "\r\n", true, kOpen + "\n" + kClose},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_text_input(c.text, c.bracketed), c.want) << c.name;
}

// Sets force and replaces to values other than their defaults, so the test can tell that they are
// carried over.
v1::Send send(std::string text, std::vector<std::string> images) {
  v1::Send s;
  s.text = std::move(text);
  s.images = std::move(images);
  s.force = true;
  s.replaces = "r1";
  return s;
}

TEST(SessionImages, PathsInFrontOfTheText) {
  struct Case {
    v1::Send in;
    bool takes_images;
    std::string text;
    std::vector<std::string> images;
  };
  // Without image support the quoted paths are joined by spaces and set before the text with a
  // blank line between, and the image list is emptied. If the text is empty, the blank line goes
  // too.
  const std::vector<Case> cases = {
      {send("look", {"/a.png", "/b c.png"}), true, "look", {"/a.png", "/b c.png"}},
      {send("look", {"/a.png", "/b.png"}), false, "/a.png /b.png\n\nlook", {}},
      {send("look", {"/tmp/x y.png", "/it's.png"}),
       false,
       "'/tmp/x y.png' '/it'\\''s.png'\n\nlook",
       {}},
      {send("", {"/a.png"}), false, "/a.png", {}},
      {send("just text", {}), false, "just text", {}},
  };
  for (const auto& c : cases) {
    const auto out = session_images_send(c.in, c.takes_images);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.images, c.images);
    EXPECT_TRUE(out.force);
    EXPECT_EQ(out.replaces, "r1");
  }
}

v1::SessionInfo info(std::string id, std::string title = {}) {
  v1::SessionInfo s;
  s.id = std::move(id);
  s.title = std::move(title);
  return s;
}

std::vector<std::string> ids_titles(const std::vector<v1::SessionInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id + ":" + s.title);
  return out;
}

TEST(SessionLists, MergeById) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;
    std::vector<v1::SessionInfo> updated;
    std::vector<std::string> want;
  };
  // Removals come first, then the updates one by one: a known id is replaced in its place, a new
  // one is appended. So a, removed and updated, returns at the end, and the second d replaces the
  // first. An unknown id such as zz is ignored.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {"a:", "b:", "c:"}},
      {"remove keeps order", {"b", "zz"}, {}, {"a:", "c:"}},
      {"replace in place", {}, {info("b", "new")}, {"a:", "b:new", "c:"}},
      {"append new", {}, {info("d", "x")}, {"a:", "b:", "c:", "d:x"}},
      {"removed and updated comes back at the end",
       {"a"},
       {info("a", "back")},
       {"b:", "c:", "a:back"}},
      {"updates in order", {}, {info("d", "1"), info("d", "2")}, {"a:", "b:", "c:", "d:2"}},
  };
  for (const auto& c : cases) {
    // The merge changes the list it is given, so every case starts from a new one.
    std::vector<v1::SessionInfo> list = {info("a"), info("b"), info("c")};
    sessions_merge_by_id(list, c.removed, c.updated);
    EXPECT_EQ(ids_titles(list), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamba::core::session_ops
