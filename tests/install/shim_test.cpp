/*
 * Runs install, status and uninstall of a command link against a sandboxed home, then checks shell
 * quoting and path comparison. The three calls share no state but the file system: install puts a
 * symlink at .local/bin, status reads back its path and whether it is present and ours, and
 * uninstall removes it only when it leads to the given program. Error texts are compared word for
 * word, so the tests that switch language depend on the current setting.
 */
#include "tamba-core/host/install/shim.hpp"

#include <gmock/gmock.h>

#include "install/sandbox.hpp"

namespace tamba::core::install {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;
using CliShim = Sandbox;

TEST_F(CliShim, InstallStatusUninstall) {
  const fs::path link = home / ".local/bin/xx";
  auto st = cli_shim_status(xx);
  EXPECT_EQ(st.path, link.string());
  EXPECT_FALSE(st.present);
  EXPECT_FALSE(st.ours);
  // Until the link is there the full path is the word to type; after the install below it shrinks
  // to the short name.
  EXPECT_EQ(shim_command_word(xx), xx.string());

  auto r = cli_shim_install(xx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, link.string());
  EXPECT_EQ(fs::read_symlink(link), xx);
  st = cli_shim_status(xx);
  EXPECT_TRUE(st.present);
  EXPECT_TRUE(st.ours);
  EXPECT_EQ(shim_command_word(xx), "xx");

  ASSERT_TRUE(cli_shim_uninstall(xx));
  // symlink_status looks at the link itself. A plain exists(link) follows it, and would also be
  // false for a dangling link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(cli_shim_status(xx).present);
}

TEST_F(CliShim, LinksLeftByOthers) {
  const fs::path link = home / ".local/bin/xx";
  fs::create_directories(link.parent_path());
  write_exec(root / "oldapp/xx", "#!/bin/sh\n");
  fs::create_symlink(root / "oldapp/xx", link);
  auto st = cli_shim_status(xx);
  EXPECT_TRUE(st.present);
  EXPECT_FALSE(st.ours);
  ASSERT_TRUE(cli_shim_uninstall(xx));  // not ours: stays
  EXPECT_TRUE(fs::is_symlink(link));
  // Install replaces a symlink that leads elsewhere, though uninstall has just left the same link
  // alone.
  ASSERT_TRUE(cli_shim_install(xx));
  EXPECT_EQ(fs::read_symlink(link), xx);

  // A dangling link counts as nothing there and is replaced.
  fs::remove(link);
  fs::create_symlink(root / "gone/xx", link);
  EXPECT_FALSE(cli_shim_status(xx).present);
  ASSERT_TRUE(cli_shim_install(xx));
  EXPECT_TRUE(cli_shim_status(xx).ours);
}

TEST_F(CliShim, RefusalsAndProgramsOnThePath) {
  const fs::path link = home / ".local/bin/xx";
  // A regular file, unlike a foreign symlink, makes install refuse, and its content must survive.
  write(link, "someone else's");
  auto r = cli_shim_install(xx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "There is already another program at " + link.string() + "; it was left as it is");
  EXPECT_EQ(read(link), "someone else's");
  fs::remove(link);

  r = cli_shim_install(root / "missing/xx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (root / "missing/xx").string() + " doesn't exist");
  i18n::i18n_set_lang(i18n::Lang::zh);
  EXPECT_EQ(cli_shim_install(root / "missing/xx").error().message(),
            (root / "missing/xx").string() + " 不存在");
  EXPECT_EQ(cli_shim_install("xx").error().message(), "没有设置辅助程序目录");
  // The language stays set between calls, so it is put back before the test goes on.
  i18n::i18n_set_lang(i18n::Lang::en);

  write_exec(bin / "xx", "#!/bin/sh\n");
  auto st = cli_shim_status(xx);
  EXPECT_EQ(st.path, (bin / "xx").string());
  EXPECT_TRUE(st.present);
  EXPECT_FALSE(st.ours);
  // Uninstall succeeds here but must not delete the program itself, which is a file and no link.
  ASSERT_TRUE(cli_shim_uninstall(bin / "xx"));
  EXPECT_TRUE(fs::exists(bin / "xx"));
}

TEST_F(CliShim, EmptyHomeFallsBackToTheAccount) {
  ::setenv("HOME", "", 1);
  EXPECT_NE(home_dir_or_dot(), fs::path(""));
  EXPECT_NE(home_dir_or_dot(), home);
}

TEST(ShellLineQuote, OnlySpacesGetDoubleQuotes) {
  // A space alone gives double quotes; characters such as $, a backtick or ! give single quotes,
  // even beside a space. A single quote inside closes the string, adds \' and reopens it, so it's
  // becomes 'it'\''s'. UTF-8 bytes need no quotes, and an empty word becomes '' so that it still
  // counts as an argument.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/app/xx", "/opt/app/xx"},
      {"/opt/My App/xx", "\"/opt/My App/xx\""},
      {"/opt/$HOME/xx", "'/opt/$HOME/xx'"},
      {"/opt/My $App/xx", "'/opt/My $App/xx'"},
      {"/a`b`/xx", "'/a`b`/xx'"},
      {"/it's/xx", "'/it'\\''s/xx'"},
      {"/a\"b/xx", "'/a\"b/xx'"},
      {"/~a/!b/xx", "'/~a/!b/xx'"},
      {"/\xe5\xba\x94\xe7\x94\xa8/xx", "/\xe5\xba\x94\xe7\x94\xa8/xx"},
      {"", "''"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(shell_line_quote(in), out) << in;
}

TEST(SameFile, ComparesResolvedPaths) {
  EXPECT_TRUE(same_file("/", "/."));
  EXPECT_FALSE(same_file("/", "/nonexistent-path-for-test"));
}

}  // namespace
}  // namespace tamba::core::install
