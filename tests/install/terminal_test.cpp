/*
 * Checks which terminal apps are found and how each is started, using shell scripts in place of
 * the real programs. A test installs scripts with fake(), opens one through terminal_open_in, and
 * reads what it was given with recorded(). Both helpers share the one file term.out, so each
 * launch has to be read back before the next.
 */
#include "tamba-core/host/term_launch/terminal.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "install/sandbox.hpp"

namespace tamba::core::term_launch {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;
using V = std::vector<std::string>;

class TerminalWindow : public Sandbox {
 protected:
  // A fake terminal that records its working folder and arguments.
  void fake(const std::string& name) {
    const std::string out = (root / "term.out").string();
    // The script writes to a .tmp file and then renames it, so recorded(), which polls for the
    // final name, cannot read a half-written list.
    write_exec(bin / name,
               "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + out +
                   ".tmp'\n/bin/mv '" + out + ".tmp' '" + out + "'\n");
  }
  V recorded() {
    const fs::path out = root / "term.out";
    // The script may still be running when the launch returns, so this waits up to 250 x 20 ms = 5
    // s.
    for (int i = 0; i < 250 && !fs::exists(out); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream in(read(out));
    // Without this the next call would find the old file at once and return the previous launch's
    // arguments.
    fs::remove(out);
    V lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(TerminalWindow, NoneInstalled) {
  EXPECT_TRUE(terminal_apps_list().empty());
  auto r = terminal_open_in("", {"/bin/true", {}, root});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No terminal app found");
  i18n::i18n_set_lang(i18n::Lang::zh);
  EXPECT_EQ(terminal_open_in("", {"/bin/true", {}, root}).error().message(), "没有找到终端 App");
  ::unsetenv("PATH");
  // With no PATH variable at all the search still has to return an empty list.
  EXPECT_TRUE(terminal_apps_list().empty());
}

TEST_F(TerminalWindow, OnlyTheDefaultTerminal) {
  fake("x-terminal-emulator");
  auto apps = terminal_apps_list();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].id, "x-terminal-emulator");
  EXPECT_EQ(apps[0].name, "Default terminal");
  i18n::i18n_set_lang(i18n::Lang::zh);
  // The name is translated on each call, while the id used for opening stays the same.
  EXPECT_EQ(terminal_apps_list()[0].name, "默认终端");

  const fs::path dir = root / "my project";
  fs::create_directories(dir);
  ASSERT_TRUE(terminal_open_in("", {"/usr/bin/xx", {"attach", "7"}, dir}));
  // The first line is the working folder. This app gets no folder option, so it has to be started
  // in the folder itself.
  EXPECT_EQ(recorded(), (V{dir.string(), "-e", "/usr/bin/xx", "attach", "7"}));
}

TEST_F(TerminalWindow, ArgumentsPerApp) {
  const fs::path dir = root / "a dir";
  fs::create_directories(dir);
  const std::string d = dir.string();
  // Each app has its own folder option and its own mark before the command. "x y" must arrive as
  // one argument, and recorded() would show a split as two lines.
  const std::pair<const char*, V> cases[] = {
      {"gnome-terminal", {"--working-directory=" + d, "--", "/p", "x y"}},
      {"konsole", {"--workdir", d, "-e", "/p", "x y"}},
      {"xfce4-terminal", {"--working-directory", d, "-x", "/p", "x y"}},
      {"kitty", {"--directory", d, "/p", "x y"}},
      {"alacritty", {"--working-directory", d, "-e", "/p", "x y"}},
      {"wezterm", {"start", "--cwd", d, "--", "/p", "x y"}},
      {"x-terminal-emulator", {"-e", "/p", "x y"}},
  };
  for (const auto& [app, args] : cases) fake(app);
  auto apps = terminal_apps_list();
  ASSERT_EQ(apps.size(), 7u);
  EXPECT_EQ(apps[0].name, "GNOME Terminal");
  EXPECT_EQ(apps[5].name, "WezTerm");
  for (const auto& [app, args] : cases) {
    ASSERT_TRUE(terminal_open_in(app, {"/p", {"x y"}, dir})) << app;
    // The folder comes first for every app, so kitty should give d, --directory, d, /p, x y.
    V expected{d};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(recorded(), expected) << app;
  }
}

TEST_F(TerminalWindow, UnknownOrMissingApps) {
  fake("konsole");
  // Ids are matched by case: konsole is installed, but Konsole is unknown.
  auto r = terminal_open_in("Konsole", {"/p", {}, root});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "This computer has no such terminal app");
  // A known id whose program is not installed fails later, at the start, so the error carries a
  // cause beneath "start kitty".
  r = terminal_open_in("kitty", {"/p", {}, root});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start kitty");
  EXPECT_EQ(r.error().chain().size(), 2u);
  // A folder that is no folder cannot be entered.
  EXPECT_FALSE(terminal_open_in("konsole", {"/p", {}, root / "missing"}));
}

}  // namespace
}  // namespace tamba::core::term_launch
