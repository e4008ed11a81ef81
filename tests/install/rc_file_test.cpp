/*
 * Covers reading, replacing and recording user files in a temporary home. The guard yields text,
 * an empty optional for a missing file, or an error for content that must not be rewritten. A
 * write fills a temporary file beside the real target and renames it into place, so the cases
 * check folder listings, links and modes as well as content. The record of created files is a
 * plain list of lines in installed.txt under the data folder.
 */
#include "tamba-core/host/rc_files/rc_file.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <regex>

#include "install/sandbox.hpp"
#include "log/child.hpp"

namespace tamba::core::rc_files {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;
using UserFileRewrite = Sandbox;

// Iteration order is unspecified, hence the sort. Comparing a whole listing also exposes leftover
// temporary files, whose names start with a dot.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(UserFileRewrite, GuardJudgesContent) {
  const std::string zero =
      " holds nothing but zero bytes, as if a write was cut off by a power "
      "loss; it was left as it is. Restore it from a backup or delete it first";
  struct Case {
    std::string content;
    std::string error_tail;  // empty: accepted as text
  };
  // Zero bytes mixed only with whitespace still count as zero-filled, but a single other byte, as
  // in "a\0b", makes the content acceptable, and so does having no zero byte at all. Explicit
  // lengths keep the embedded NULs in the strings.
  const Case cases[] = {
      {std::string(4000, '\0'), zero},
      {std::string("\0\n\0\r\n \t", 7), zero},
      {std::string("a\0b", 3), ""},
      {"", ""},
      {"  \n\t", ""},
      {"\xff\xfe", " isn't UTF-8 text; it was left as it is"},
      {"\xed\xa0\x80", " isn't UTF-8 text; it was left as it is"},  // a surrogate
      {"export A=1\n\xe4\xb8\xad\n", ""},
  };
  const fs::path p = home / ".bashrc";
  for (const auto& c : cases) {
    write(p, c.content);
    auto r = rc_file_guard(p);
    if (c.error_tail.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->value(), c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), p.string() + c.error_tail);
    }
  }
  // A missing file is a success without a value, which callers can tell from an empty file, whose
  // value is "".
  auto missing = rc_file_guard(home / "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto dir = rc_file_guard(home);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Couldn't read " + home.string() + "; it was left as it is");
  EXPECT_EQ(dir.error().chain().size(), 2u);

  // The language is process-wide state; SetUp selects English again for each case.
  i18n::i18n_set_lang(i18n::Lang::zh);
  write(p, "\xff");
  EXPECT_EQ(rc_file_guard(p).error().message(), p.string() + " 不是 UTF-8 文本，没有改它");
}

TEST_F(UserFileRewrite, WriteCreatesWithUmaskAndKeepsModes) {
  // With this umask a new file gets 0666 & ~022 = 0644. The umask belongs to the whole process, so
  // the old one is put back.
  mode_t old = ::umask(022);
  const fs::path fresh = home / "fresh";
  ASSERT_TRUE(atomic_file_write(fresh, "one"));
  EXPECT_EQ(read(fresh), "one");
  EXPECT_EQ(mode_of(fresh), 0644u);
  ::umask(old);

  // The rename puts a different file in place, so 0600 survives only if the write carries the old
  // mode over.
  fs::permissions(fresh, fs::perms(0600));
  ASSERT_TRUE(atomic_file_write(fresh, "two"));
  EXPECT_EQ(read(fresh), "two");
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(names_in(home), std::vector<std::string>{"fresh"});
}

// A crash while a private file is rewritten leaves at most a private copy:
// the process is stopped where its new content is complete but not yet
// given its final mode.
TEST_F(UserFileRewrite, CrashBeforeTheModeChangeLeavesAPrivateCopy) {
  // Under umask 022 an ordinary new file would be 0644, so finding 0600 below shows that the
  // temporary file is private from the start.
  const mode_t old = ::umask(022);
  const fs::path secret = home / "config.toml";
  write(secret, "token = \"old\"\n");
  fs::permissions(secret, fs::perms(0600));
  // The hook ends the process with _exit, which skips destructors and cleanup as a crash would, so
  // this needs a child process. The single leftover asserted below proves the hook was reached,
  // since a finished write leaves none.
  const int status = test::run_in_child([&] {
    set_before_mode_hook([](const fs::path&) { ::_exit(0); });
    (void)atomic_file_write(secret, "token = \"new\"\n");
  });
  ::umask(old);
  ASSERT_EQ(status, 0);
  std::vector<std::string> left;
  for (const auto& name : names_in(home)) {
    if (name != "config.toml") left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match(left[0], std::regex(R"(\.config\.toml\.ovrel-[0-9]+-[0-9a-f]{8})")));
  EXPECT_EQ(read(home / left[0]), "token = \"new\"\n");
  EXPECT_EQ(mode_of(home / left[0]), 0600u);
  // The target still has its old content because the rename had not happened yet.
  EXPECT_EQ(read(secret), "token = \"old\"\n");
}

// A rewrite removes the temporary files an earlier crash left beside its
// target once they are older than a minute; nothing else.
TEST_F(UserFileRewrite, RewriteRemovesStaleTemporaryFilesOfItsTarget) {
  // The time is set after the content, since writing would make the file fresh again.
  const auto aged = [](const fs::path& p, std::chrono::seconds age) {
    write(p, "stale");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  using namespace std::chrono_literals;
  aged(home / ".rc.ovrel-123-0badf00d", 120s);     // stale: removed
  aged(home / ".rc.ovrel-9-00000000", 61s);        // stale: removed
  aged(home / ".rc.ovrel-77-deadbeef", 0s);        // a writer right now: kept
  aged(home / ".zshrc.ovrel-123-0badf00d", 120s);  // another target's: kept
  aged(home / ".rc.ovrel-123-0BADF00D", 120s);     // not the pattern: kept
  // The whole name has to match: this one has a byte after the eight hex digits, the next an empty
  // number, and the last a letter inside the number.
  aged(home / ".rc.ovrel-123-0badf00d~", 120s);
  aged(home / ".rc.ovrel--0badf00d", 120s);
  aged(home / ".rc.ovrel-12a-0badf00d", 120s);
  ASSERT_TRUE(atomic_file_write(home / "rc", "new"));
  EXPECT_EQ(names_in(home),
            (std::vector<std::string>{".rc.ovrel--0badf00d", ".rc.ovrel-123-0BADF00D",
                                      ".rc.ovrel-123-0badf00d~", ".rc.ovrel-12a-0badf00d",
                                      ".rc.ovrel-77-deadbeef", ".zshrc.ovrel-123-0badf00d", "rc"}));
  EXPECT_EQ(read(home / "rc"), "new");
}

TEST_F(UserFileRewrite, WriteGoesThroughLinkChains) {
  write(root / "dotfiles/zshrc", "old");
  fs::create_directories(root / "links");
  // home/.zshrc -> ../links/a (relative) -> <abs>/dotfiles/zshrc
  fs::create_symlink(root / "dotfiles/zshrc", root / "links/a");
  // A relative link is resolved from the folder that holds it, here home, not from the current
  // folder.
  fs::create_symlink("../links/a", home / ".zshrc");
  ASSERT_TRUE(atomic_file_write(home / ".zshrc", "new"));
  // Renaming onto the path as given would replace the link with a plain file, so the chain is
  // followed first and the temporary file goes beside the final target.
  EXPECT_TRUE(fs::is_symlink(home / ".zshrc"));
  EXPECT_TRUE(fs::is_symlink(root / "links/a"));
  EXPECT_EQ(read(root / "dotfiles/zshrc"), "new");
  EXPECT_EQ(names_in(root / "dotfiles"), std::vector<std::string>{"zshrc"});
}

TEST_F(UserFileRewrite, WriteWithoutDirectoryPartUsesTheCurrentFolder) {
  auto cwd = fs::current_path();
  // A bare name has an empty parent path. The current folder is process-wide, so it is restored
  // before an assertion can leave the test.
  fs::current_path(home);
  auto r = atomic_file_write("plain.txt", "x");
  fs::current_path(cwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(read(home / "plain.txt"), "x");
}

TEST_F(UserFileRewrite, FailedWriteLeavesNoTemporaryFile) {
  // The rename cannot replace a folder that holds something.
  write(home / "target" / "inside", "keep");
  auto r = atomic_file_write(home / "target", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Couldn't write " + (home / "target").string() + "; it was left as it is");
  // The listing shows that the temporary file was removed when the rename failed.
  EXPECT_EQ(names_in(home), std::vector<std::string>{"target"});
  EXPECT_EQ(read(home / "target" / "inside"), "keep");

  i18n::i18n_set_lang(i18n::Lang::zh);
  EXPECT_EQ(atomic_file_write(home / "target", "x").error().message(),
            "写不了 " + (home / "target").string() + "，它没有改动");
  // Missing parent folders are an error here; the write does not create them.
  EXPECT_FALSE(atomic_file_write(root / "no" / "dir" / "f", "x"));
}

TEST_F(UserFileRewrite, CreatedFilesRecord) {
  EXPECT_TRUE(created_files_list().empty());
  write(data / "installed.txt", "a\r\nb");
  EXPECT_EQ(created_files_list(), (std::vector<std::string>{"a", "b"}));
  // "b" is already listed, so no second entry appears, yet the file is rewritten: "a\r\nb" becomes
  // "a\nb", with plain line feeds and none at the end.
  note_created_file("b", true);
  EXPECT_EQ(read(data / "installed.txt"), "a\nb");
  note_created_file("a", false);
  EXPECT_EQ(read(data / "installed.txt"), "b");
  // The last line feed ends "y" and adds no entry, while the blank line in the middle is kept as
  // an empty one.
  write(data / "installed.txt", "x\n\ny\n");
  EXPECT_EQ(created_files_list(), (std::vector<std::string>{"x", "", "y"}));
}

TEST_F(UserFileRewrite, RecordCreatesTheDataHome) {
  // SetUp leaves the data folder uncreated, so the first note has to make it, open to its owner
  // alone.
  ASSERT_FALSE(fs::exists(data));
  note_created_file(home / ".zshrc", true);
  EXPECT_EQ(read(data / "installed.txt"), (home / ".zshrc").string());
  EXPECT_EQ(mode_of(data), 0700u);
}

}  // namespace
}  // namespace tamba::core::rc_files
