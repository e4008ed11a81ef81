#include "tamba-core/install/rc_file.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "install/sandbox.hpp"

namespace tamba::core {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;
using UserFileRewrite = Sandbox;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(UserFileRewrite, GuardJudgesContent) {
  const std::string zero = " holds nothing but zero bytes, as if a write was cut off by a power "
                           "loss; it was left as it is. Restore it from a backup or delete it first";
  struct Case {
    std::string content;
    std::string error_tail;  // empty: accepted as text
  };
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
  auto missing = rc_file_guard(home / "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto dir = rc_file_guard(home);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Couldn't read " + home.string() + "; it was left as it is");
  EXPECT_EQ(dir.error().chain().size(), 2u);

  i18n::i18n_set_lang(i18n::Lang::zh);
  write(p, "\xff");
  EXPECT_EQ(rc_file_guard(p).error().message(), p.string() + " 不是 UTF-8 文本，没有改它");
}

TEST_F(UserFileRewrite, WriteCreatesWithUmaskAndKeepsModes) {
  mode_t old = ::umask(022);
  const fs::path fresh = home / "fresh";
  ASSERT_TRUE(atomic_file_write(fresh, "one"));
  EXPECT_EQ(read(fresh), "one");
  EXPECT_EQ(mode_of(fresh), 0644u);
  ::umask(old);

  fs::permissions(fresh, fs::perms(0600));
  ASSERT_TRUE(atomic_file_write(fresh, "two"));
  EXPECT_EQ(read(fresh), "two");
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(names_in(home), std::vector<std::string>{"fresh"});
}

TEST_F(UserFileRewrite, WriteGoesThroughLinkChains) {
  write(root / "dotfiles/zshrc", "old");
  fs::create_directories(root / "links");
  // home/.zshrc -> ../links/a (relative) -> <abs>/dotfiles/zshrc
  fs::create_symlink(root / "dotfiles/zshrc", root / "links/a");
  fs::create_symlink("../links/a", home / ".zshrc");
  ASSERT_TRUE(atomic_file_write(home / ".zshrc", "new"));
  EXPECT_TRUE(fs::is_symlink(home / ".zshrc"));
  EXPECT_TRUE(fs::is_symlink(root / "links/a"));
  EXPECT_EQ(read(root / "dotfiles/zshrc"), "new");
  EXPECT_EQ(names_in(root / "dotfiles"), std::vector<std::string>{"zshrc"});
}

TEST_F(UserFileRewrite, WriteWithoutDirectoryPartUsesTheCurrentFolder) {
  auto cwd = fs::current_path();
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
  EXPECT_EQ(r.error().message(), "Couldn't write " + (home / "target").string() + "; it was left as it is");
  EXPECT_EQ(names_in(home), std::vector<std::string>{"target"});
  EXPECT_EQ(read(home / "target" / "inside"), "keep");

  i18n::i18n_set_lang(i18n::Lang::zh);
  EXPECT_EQ(atomic_file_write(home / "target", "x").error().message(),
            "写不了 " + (home / "target").string() + "，它没有改动");
  EXPECT_FALSE(atomic_file_write(root / "no" / "dir" / "f", "x"));
}

TEST_F(UserFileRewrite, CreatedFilesRecord) {
  EXPECT_TRUE(created_files_list().empty());
  write(data / "installed.txt", "a\r\nb");
  EXPECT_EQ(created_files_list(), (std::vector<std::string>{"a", "b"}));
  note_created_file("b", true);
  EXPECT_EQ(read(data / "installed.txt"), "a\nb");
  note_created_file("a", false);
  EXPECT_EQ(read(data / "installed.txt"), "b");
  write(data / "installed.txt", "x\n\ny\n");
  EXPECT_EQ(created_files_list(), (std::vector<std::string>{"x", "", "y"}));
}

TEST_F(UserFileRewrite, RecordCreatesTheDataHome) {
  ASSERT_FALSE(fs::exists(data));
  note_created_file(home / ".zshrc", true);
  EXPECT_EQ(read(data / "installed.txt"), (home / ".zshrc").string());
  EXPECT_EQ(mode_of(data), 0700u);
}

}  // namespace
}  // namespace tamba::core
