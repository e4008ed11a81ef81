#include "tamba-core/runtime/home/home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "log/temp_dir.hpp"

namespace tamba::core::home {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Home, EntriesBelowQuorletHome) {
  ::setenv("QUORLET_HOME", "/srv/q", 1);
  EXPECT_EQ(paths_home(), fs::path("/srv/q"));
  EXPECT_EQ(paths_ipc_token(), fs::path("/srv/q/ipc.token"));
  EXPECT_EQ(paths_daemon_socket(), "/srv/q/tambad.sock");
  EXPECT_EQ(paths_daemon_db(), fs::path("/srv/q/tamba.db"));
  EXPECT_EQ(paths_log_dir(), fs::path("/srv/q/logs"));

  ::setenv("QUORLET_HOME", "", 1);
  EXPECT_EQ(paths_home(), fs::path());
  EXPECT_EQ(paths_ipc_token(), fs::path("ipc.token"));
  EXPECT_EQ(paths_daemon_socket(), "tambad.sock");

  ::unsetenv("QUORLET_HOME");
  ::setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(paths_home(), fs::path("/home/ada/.quorlet"));
  EXPECT_EQ(paths_daemon_db(), fs::path("/home/ada/.quorlet/tamba.db"));
}

TEST(Home, SocketPathIsLossyText) {
  ::setenv("QUORLET_HOME", "/tmp/q\xff", 1);
  EXPECT_EQ(paths_daemon_socket(), "/tmp/q\uFFFD/tambad.sock");
  ::unsetenv("QUORLET_HOME");
}

TEST(Home, EnsureHomeCreatesItOwnerOnly) {
  test::TempDir dir;
  const fs::path home = dir / "a/b/home";
  ::setenv("QUORLET_HOME", home.c_str(), 1);
  const mode_t old = ::umask(0);
  auto made = paths_ensure_home();
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, home);
  EXPECT_EQ(mode_of(home), 0700u);

  // An existing, wider home is narrowed, and that is no error.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_TRUE(paths_ensure_home().ok());
  EXPECT_EQ(mode_of(home), 0700u);

  // A trailing slash names the same folder.
  const fs::path other = dir / "other";
  ::setenv("QUORLET_HOME", (other.string() + "/").c_str(), 1);
  ASSERT_TRUE(paths_ensure_home().ok());
  EXPECT_EQ(mode_of(other), 0700u);
  ::unsetenv("QUORLET_HOME");
}

TEST(Home, EnsureHomeRefusesTheEmptyHome) {
  test::TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ::setenv("QUORLET_HOME", "", 1);
  EXPECT_FALSE(paths_ensure_home().ok());
  ::unsetenv("QUORLET_HOME");
  fs::current_path(cwd);
  EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(Home, EnsureHomeReportsTheOperatingSystemError) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  ::setenv("QUORLET_HOME", (dir / "file/home").c_str(), 1);
  auto made = paths_ensure_home();
  ::unsetenv("QUORLET_HOME");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message().find("Not a directory"), std::string::npos)
      << made.error().message();

  // A file where the home should be is no home, and keeps its mode.
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
  ::setenv("QUORLET_HOME", (dir / "file").c_str(), 1);
  made = paths_ensure_home();
  ::unsetenv("QUORLET_HOME");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message().find("File exists"), std::string::npos)
      << made.error().message();
  EXPECT_EQ(mode_of(dir / "file"), 0644u);
}

}  // namespace
}  // namespace tamba::core::home
