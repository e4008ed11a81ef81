#include "tamba-core/home/home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "log/child.hpp"
#include "log/temp_dir.hpp"
#include "tamba-base/text.hpp"

namespace tamba::core {
namespace {
namespace fs = std::filesystem;
using boost::asio::ip::address_v4;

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

TEST(Home, NameClip64) {
  const std::string seventy(70, 'n');
  const std::string spaced = std::string(60, 'a') + "    tail";
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "界";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {seventy, std::string(64, 'n')}, {spaced, std::string(60, 'a')},
      {wide, wide.substr(0, 64 * 3)},  {" \t\u3000 ", ""},
      {"  Ada's Mac  ", "Ada's Mac"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_clip64(c.in), c.want) << c.in;
}

TEST(Home, PercentEncodeComponent) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"user@host:pw", "user%40host%3Apw"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},
      {"/?#[]%+", "%2F%3F%23%5B%5D%25%2B"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.want) << c.in;
}

TEST(Home, DeviceNameSources) {
  using Out = std::optional<std::string>;
  struct Case {
    Out file;
    Out program;
    std::string want;
  } cases[] = {
      {"  desk-01\n", "ignored", "desk-01"},    {"studio.local\n", "ignored", "studio.local"},
      {"  \n", "box.local.local\n", "box"},     {std::nullopt, " laptop \n", "laptop"},
      {std::nullopt, "mini.lan\n", "mini.lan"}, {std::nullopt, "caf\xe9\n", "caf\uFFFD"},
      {std::nullopt, ".local\n", "computer"},   {std::nullopt, "   ", "computer"},
      {std::nullopt, std::nullopt, "computer"},
  };
  for (const auto& c : cases) {
    int runs = 0;
    const std::string got = detail::pick_device_name(c.file, [&] {
      ++runs;
      return c.program;
    });
    EXPECT_EQ(got, c.want);
  }
  EXPECT_FALSE(default_device_name().empty());
}

TEST(Home, NowMs) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch - seconds(5)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch + milliseconds(1500) + microseconds(999)), 1500u);
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

TEST(Home, JitteredStaysInHalfToWhole) {
  using namespace std::chrono;
  nanoseconds lo = seconds(3), hi = nanoseconds(0);
  for (int i = 0; i < 5000; ++i) {
    const auto d = jittered(seconds(2));
    EXPECT_GE(d, seconds(1));
    EXPECT_LE(d, seconds(2));
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // Drawn across the range, not stuck at one end.
  EXPECT_LT(lo, milliseconds(1100));
  EXPECT_GT(hi, milliseconds(1900));
  EXPECT_EQ(jittered(nanoseconds(0)), nanoseconds(0));
}

TEST(Home, RandomTokenIsBase32) {
  for (std::size_t n : {0u, 1u, 2u, 5u, 10u, 16u, 32u}) {
    const std::string token = random_token(n);
    EXPECT_EQ(token.size(), (n * 8 + 4) / 5) << n;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  }
  EXPECT_EQ(random_token(16).size(), 26u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_token(16));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Home, PreExecSetsidLeavesTheSession) {
  EXPECT_EQ(test::run_in_child([] {
              ASSERT_TRUE(pre_exec_setsid());
              EXPECT_EQ(::getsid(0), ::getpid());
              EXPECT_EQ(::getpgrp(), ::getpid());
            }),
            0);
}

TEST(Home, Ipv4NetHosts) {
  const auto own = address_v4::from_string("192.168.1.20");
  const auto hosts = ipv4_net_hosts(own, 24);
  ASSERT_EQ(hosts.size(), 253u);
  EXPECT_EQ(hosts.front(), address_v4::from_string("192.168.1.1"));
  EXPECT_EQ(hosts.back(), address_v4::from_string("192.168.1.254"));
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
  EXPECT_EQ(std::find(hosts.begin(), hosts.end(), own), hosts.end());

  struct Case {
    const char* addr;
    unsigned prefix;
    std::vector<const char*> want;
  } cases[] = {
      {"10.0.0.1", 30, {"10.0.0.2"}},
      {"10.0.0.6", 29, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
      {"10.0.0.1", 31, {}},
      {"10.0.0.1", 32, {}},
      {"10.0.0.1", 0, {}},
      {"10.0.0.1", 40, {}},
  };
  for (const auto& c : cases) {
    std::vector<address_v4> want;
    for (const char* w : c.want) want.push_back(address_v4::from_string(w));
    EXPECT_EQ(ipv4_net_hosts(address_v4::from_string(c.addr), c.prefix), want)
        << c.addr << "/" << c.prefix;
  }
}

TEST(Text, TrimAndValidate) {
  EXPECT_EQ(trim_space("\u3000\u00a0 a b \u2029\t"), "a b");
  EXPECT_EQ(trim_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_space("\xff "), "\xff");
  EXPECT_TRUE(utf8_valid("héllo 界"));
  EXPECT_FALSE(utf8_valid("\xc0\xaf"));
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace tamba::core
