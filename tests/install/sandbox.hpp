// A temporary root standing in for the user's machine: its own HOME, data
// home, XDG folders, a PATH holding only fake programs, and a fake login
// shell. Nothing outside the root is ever written.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tamba-core/host/host_util/os_error.hpp"
#include "tamba-core/host/install/paths.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::test {

namespace fs = std::filesystem;

inline bool inside(const fs::path& p, const fs::path& root) {
  auto a = fs::weakly_canonical(p).string();
  auto r = fs::weakly_canonical(root).string();
  return a.size() > r.size() && a.compare(0, r.size(), r) == 0 && a[r.size()] == '/';
}

// The library caches per process (login-shell answers, registry answers);
// ctest runs every case in a process of its own.
class Sandbox : public ::testing::Test {
 public:
  fs::path root, home, data, bin, config, app, xx;

  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamba-install-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = fs::canonical(pattern);
    home = root / "home";
    data = root / "data";
    bin = root / "bin";
    config = root / "config";
    app = root / "app";
    xx = app / "xx";
    for (const auto& d : {home, bin, config, app}) fs::create_directories(d);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUORLET_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("PATH", bin.c_str(), 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "ZDOTDIR", "XDG_DOCUMENTS_DIR"}) {
      ::unsetenv(v);
    }
    const fs::path shell = root / "shell" / "sh";
    fs::create_directories(shell.parent_path());
    write_exec(shell,
               "#!/bin/sh\n"
               "echo \"$*\" >> '" +
                   (root / "shell.log").string() +
                   "'\n"
                   "[ -f \"$HOME/.fakerc\" ] && . \"$HOME/.fakerc\"\n"
                   "exec /bin/sh -c \"$4\"\n");
    ::setenv("SHELL", shell.c_str(), 1);
    write_exec(xx, "#!/bin/sh\nexit 0\n");
    i18n::i18n_set_lang(i18n::Lang::en);
    // Every write below must land inside the root.
    ASSERT_TRUE(inside(core::install::home_dir_or_dot(), root));
    ASSERT_TRUE(inside(core::home::paths_home(), root));
  }

  void TearDown() override {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static void write_exec(const fs::path& p, const std::string& content) {
    write(p, content);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Lines the fake login shell was started with, one per start.
  int shell_starts() const {
    std::ifstream in(root / "shell.log");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // Shell text the fake login shell reads before running its command.
  void login_rc(const std::string& text) const { write(home / ".fakerc", text); }
};

}  // namespace tamba::test
