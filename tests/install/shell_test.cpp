/*
 * Exercises the marked block that hooks xx into shell startup files, comparing results byte for
 * byte. Install appends the snippet to the shell's startup file and records the file if it had to
 * create it. Uninstall cuts the block out again and deletes a recorded file that ends up empty.
 * Status reports a block under either the current or the older markers. Paths depend on HOME,
 * ZDOTDIR and the XDG settings, which the fixture resets for each case.
 */
#include "tamba-core/host/install/shell.hpp"

#include <gmock/gmock.h>

#include "install/sandbox.hpp"
#include "tamba-core/host/rc_files/rc_file.hpp"

namespace tamba::core::install {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;
using ShellBlock = Sandbox;

// The raw string needs the ~ delimiter because the text itself contains )", which would end a
// plain one. The line does nothing unless XX_SESSION_ID is set and xx can be found.
const std::string kZshLine =
    R"~(if [ -n "$XX_SESSION_ID" ] && command -v xx >/dev/null 2>&1; then eval "$(xx shell-init zsh)"; fi)~";
const std::string kBashLine =
    R"~(if [ -n "$XX_SESSION_ID" ] && command -v xx >/dev/null 2>&1; then eval "$(xx shell-init bash)"; fi)~";

// The leading line feed is part of the block. It puts the marker on a line of its own even after
// "export A=1" without a line end, and uninstall removes it too, so the original bytes come back.
std::string block(const std::string& begin, const std::string& line, const std::string& end) {
  return "\n" + begin + "\n" + line + "\n" + end + "\n";
}
std::string current(const std::string& line) {
  return block("# >>> xx shell integration >>>", line, "# <<< xx shell integration <<<");
}
// Same shape with the older markers: install never writes them but accepts them as present, and
// uninstall removes them.
std::string older(const std::string& line) {
  return block("# >>> Tamba shell 集成 >>>", line, "# <<< Tamba shell 集成 <<<");
}

TEST_F(ShellBlock, SnippetsAndPaths) {
  EXPECT_EQ(shell_integration_snippet("zsh"), current(kZshLine));
  // The snippet function falls back to the zsh text for a name it doesn't know, whereas install
  // refuses such names.
  EXPECT_EQ(shell_integration_snippet("ksh"), current(kZshLine));
  EXPECT_EQ(shell_integration_snippet("bash"), current(kBashLine));
  EXPECT_EQ(
      shell_integration_snippet("fish"),
      current("if set -q XX_SESSION_ID; and command -q xx; xx shell-init fish | source; end"));
  EXPECT_EQ(shell_integration_snippet("powershell"),
            current("if ($env:XX_SESSION_ID -and (Get-Command xx -ErrorAction SilentlyContinue)) "
                    "{ xx shell-init powershell | Out-String | Invoke-Expression }"));
  // PowerShell has a snippet and a path but is not in this list, so install refuses it.
  EXPECT_EQ(supported_shells(), (std::vector<std::string>{"zsh", "bash", "fish"}));

  EXPECT_EQ(shell_rc_paths("bash"), home / ".bashrc");
  EXPECT_EQ(shell_rc_paths("zsh"), home / ".zshrc");
  EXPECT_EQ(shell_rc_paths("fish"), config / "fish/config.fish");
  EXPECT_EQ(shell_rc_paths("powershell"),
            home / "Documents/PowerShell/Microsoft.PowerShell_profile.ps1");
  ::setenv("ZDOTDIR", (root / "zdot").c_str(), 1);
  EXPECT_EQ(shell_rc_paths("zsh"), root / "zdot/.zshrc");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification requires, and ~/.config is
  // used instead.
  EXPECT_EQ(shell_rc_paths("fish"), home / ".config/fish/config.fish");
  // The file is looked up under the same fallback folder, and its $HOME is expanded: "$HOME/Docs"
  // gives home/Docs.
  write(home / ".config/user-dirs.dirs", "# x\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(shell_rc_paths("powershell"),
            home / "Docs/PowerShell/Microsoft.PowerShell_profile.ps1");
}

TEST_F(ShellBlock, InstallIntoMissingFileThenUninstallDeletesIt) {
  ::setenv("ZDOTDIR", (root / "zdot").c_str(), 1);
  // The zdot folder doesn't exist yet either, so install has to create it along with the file.
  const fs::path rc = root / "zdot/.zshrc";
  auto r = shell_integration_install("zsh");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, rc.string());
  EXPECT_EQ(read(rc), current(kZshLine));
  EXPECT_EQ(rc_files::created_files_list(), std::vector<std::string>{rc.string()});
  EXPECT_TRUE(shell_integration_status()[0].installed);
  EXPECT_EQ(shell_integration_status()[0].path, rc);

  ASSERT_TRUE(shell_integration_uninstall("zsh"));
  EXPECT_FALSE(fs::exists(rc));
  EXPECT_TRUE(rc_files::created_files_list().empty());
}

TEST_F(ShellBlock, InstallUninstallGivesTheFileBackByteForByte) {
  // The contents cover a final line feed, none, an empty file, and mixed line ends with non-ASCII
  // text. A rewrite that normalised any of these would fail the comparison.
  const std::string contents[] = {"export A=1\n", "export A=1", "", "# 中文\r\nalias l=ls\n\n"};
  for (const auto& shell : supported_shells()) {
    const fs::path rc = shell_rc_paths(shell);
    for (const auto& before : contents) {
      write(rc, before);
      ASSERT_TRUE(shell_integration_install(shell));
      EXPECT_EQ(read(rc), before + shell_integration_snippet(shell));
      ASSERT_TRUE(shell_integration_install(shell));  // once is enough
      EXPECT_EQ(read(rc), before + shell_integration_snippet(shell));
      ASSERT_TRUE(shell_integration_uninstall(shell));
      EXPECT_EQ(read(rc), before) << shell << ": " << before;
    }
  }
  // Each file was written before install ran, so none counts as created by it, not even the empty
  // one.
  EXPECT_TRUE(rc_files::created_files_list().empty());
  EXPECT_EQ(read(home / ".bashrc"), contents[3]);
  write(home / ".bashrc", "x");
  ASSERT_TRUE(shell_integration_install("bash"));
  EXPECT_EQ(read(home / ".bashrc"), "x" + current(kBashLine));
}

TEST_F(ShellBlock, OlderBlocksOfEveryShellAreRemovedWhole) {
  const std::pair<std::string, std::string> lines[] = {
      {"zsh", kZshLine},
      {"bash", kBashLine},
      {"fish", "if set -q XX_SESSION_ID; and command -q xx; xx shell-init fish | source; end"},
  };
  for (const auto& [shell, line] : lines) {
    const fs::path rc = shell_rc_paths(shell);
    write(rc, "user line\n" + older(line) + "after\n");
    for (const auto& st : shell_integration_status()) {
      if (st.shell == shell) {
        EXPECT_TRUE(st.installed) << shell;
      }
    }
    ASSERT_TRUE(shell_integration_uninstall(shell));
    // The block's own leading and trailing line feeds go with it, so "user line\n" and "after\n"
    // end up directly next to each other.
    EXPECT_EQ(read(rc), "user line\nafter\n") << shell;
  }
}

TEST_F(ShellBlock, UserEditsAroundAndInsideTheBlock) {
  struct Case {
    std::string text;
    std::string after;
  };
  // In the third row the line feed cut before the marker is the one that ended "a", so the rest
  // joins up as "ab". The fourth has nothing after its end marker, and the cut runs to the end of
  // the text.
  const Case cases[] = {
      // Lines added after the block stay.
      {"a\n" + current(kZshLine) + "b\n", "a\nb\n"},
      // The older block, whole.
      {"a\n" + older(kZshLine), "a\n"},
      // An edited init line: cut from the line feed before the begin
      // marker through the line feed after the end marker.
      {"a\n# >>> xx shell integration >>>\nmy own line\n# <<< xx shell integration <<<\nb", "ab"},
      {"a\n# >>> Tamba shell 集成 >>>\nedited\n# <<< Tamba shell 集成 <<<", "a"},
      // A begin marker without an end marker: nothing is written.
      {"a\n# >>> xx shell integration >>>\nx\n", "a\n# >>> xx shell integration >>>\nx\n"},
  };
  for (const auto& c : cases) {
    write(home / ".zshrc", c.text);
    // Uninstall reports success even for the last row, where the missing end marker leaves it
    // nothing it can delimit.
    ASSERT_TRUE(shell_integration_uninstall("zsh"));
    EXPECT_EQ(read(home / ".zshrc"), c.after) << c.text;
  }
}

TEST_F(ShellBlock, OlderBlockCountsAsInstalled) {
  write(home / ".bashrc", "x\n" + older(kBashLine));
  // Adding a current block next to the older one would run the init line twice, so install
  // succeeds without changing the file.
  ASSERT_TRUE(shell_integration_install("bash"));
  EXPECT_EQ(read(home / ".bashrc"), "x\n" + older(kBashLine));
  EXPECT_TRUE(shell_integration_status()[1].installed);
}

TEST_F(ShellBlock, WritesThroughALinkIntoDotfiles) {
  write(home / "dotfiles/zshrc", "export B=2\n");
  fs::create_symlink("dotfiles/zshrc", home / ".zshrc");
  ASSERT_TRUE(shell_integration_install("zsh"));
  EXPECT_TRUE(fs::is_symlink(home / ".zshrc"));
  EXPECT_EQ(read(home / "dotfiles/zshrc"), "export B=2\n" + current(kZshLine));
  ASSERT_TRUE(shell_integration_uninstall("zsh"));
  EXPECT_TRUE(fs::is_symlink(home / ".zshrc"));
  EXPECT_EQ(read(home / "dotfiles/zshrc"), "export B=2\n");
}

TEST_F(ShellBlock, LinkToAMissingDotfileIsGivenBackDangling) {
  fs::create_directories(home / "dotfiles");
  fs::create_symlink("dotfiles/zshrc", home / ".zshrc");
  // The link exists but its target doesn't. Install creates the target through the link, and that
  // is the file uninstall must delete; removing the link itself would lose the user's setup.
  ASSERT_TRUE(shell_integration_install("zsh"));
  EXPECT_EQ(read(home / "dotfiles/zshrc"), current(kZshLine));
  ASSERT_TRUE(shell_integration_uninstall("zsh"));
  EXPECT_TRUE(fs::is_symlink(home / ".zshrc"));
  // read_symlink returns the link's own text, so it works while dangling, whereas fs::exists
  // follows the link and reports false.
  EXPECT_EQ(fs::read_symlink(home / ".zshrc"), "dotfiles/zshrc");
  EXPECT_FALSE(fs::exists(home / "dotfiles/zshrc"));
  EXPECT_TRUE(rc_files::created_files_list().empty());
}

TEST_F(ShellBlock, FileNotCreatedByUsStaysEvenWhenEmpty) {
  // The test writes this file itself, so it is not in the created list and must survive at zero
  // length. The existence check matters because read also returns "" for a missing file.
  write(home / ".bashrc", current(kBashLine));
  ASSERT_TRUE(shell_integration_uninstall("bash"));
  EXPECT_TRUE(fs::exists(home / ".bashrc"));
  EXPECT_EQ(read(home / ".bashrc"), "");
}

TEST_F(ShellBlock, RefusalsAndUnsupportedNames) {
  // Names are matched exactly, so "Zsh" is refused although "zsh" is supported.
  for (const char* name : {"powershell", "tcsh", "Zsh"}) {
    auto r = shell_integration_install(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("unsupported shell ") + name);
  }
  write(home / ".bashrc", "\xff\xfe");
  auto r = shell_integration_install("bash");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            (home / ".bashrc").string() + " isn't UTF-8 text; it was left as it is");
  EXPECT_EQ(read(home / ".bashrc"), "\xff\xfe");
  // Install reports the same content as an error, but uninstall treats it as holding no block and
  // succeeds.
  EXPECT_TRUE(shell_integration_uninstall("bash"));  // unreadable: nothing to do
  EXPECT_EQ(read(home / ".bashrc"), "\xff\xfe");

  const fs::path ps = home / "Documents/PowerShell/Microsoft.PowerShell_profile.ps1";
  // Uninstall accepts PowerShell although install doesn't, so a block the user pasted in by hand
  // can still be removed.
  write(ps, "Set-Alias g git\n" + shell_integration_snippet("powershell"));
  ASSERT_TRUE(shell_integration_uninstall("powershell"));
  EXPECT_EQ(read(ps), "Set-Alias g git\n");
}

TEST_F(ShellBlock, StatusListsEveryShell) {
  // PATH holds only the sandbox's bin folder, so this stub is what makes fish available.
  write_exec(bin / "fish", "#!/bin/sh\n");
  auto st = shell_integration_status();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].shell, "zsh");
  EXPECT_EQ(st[1].shell, "bash");
  EXPECT_EQ(st[2].shell, "fish");
  EXPECT_TRUE(st[2].available);
  // Bash is found at /bin/bash although that folder is not on PATH, so the expected value depends
  // on the machine running the test.
  EXPECT_EQ(st[1].available, fs::exists("/bin/bash"));
  for (const auto& s : st) EXPECT_FALSE(s.installed);
}

}  // namespace
}  // namespace tamba::core::install
