// Failures of the final rename, injected by standing in for rename(2) in this
// test program only.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "install/sandbox.hpp"
#include "tamba-core/host/hooks/hooks.hpp"

namespace {
// Destination whose rename is made to fail; while empty, no rename fails. The match is on the
// exact text, so it must be spelled as the code under test passes it.
std::string g_fail_target;
}

// A definition in the program itself is found before the C library's, so calls from the code under
// test land here.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (!g_fail_target.empty() && g_fail_target == to) {
    errno = EIO;
    return -1;
  }
  // Goes straight to the kernel, since calling rename() here would call this function again. With
  // flags 0 it acts like the plain rename, and a real failure still sets errno.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace tamba::core::hooks {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;

class AgentHookFaults : public Sandbox {
 protected:
  fs::path settings() const { return home / ".claude" / "settings.json"; }
  fs::path backup() const { return data / "claude-hooks-backup.json"; }
  void TearDown() override {
    // The target is a global that outlives the fixture; left set, it would carry over into the
    // next test.
    g_fail_target.clear();
    Sandbox::TearDown();
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const fs::path& dir : {settings().parent_path(), data}) {
      // A folder that was never created is skipped, because directory_iterator throws on a missing
      // path.
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(".ovrel-") != std::string::npos) {
          out.push_back(e.path().string());
        }
      }
    }
    return out;
  }
};

// The backup's rename succeeds and the one for the settings fails. A backup left behind would
// describe an install that never took place, so it has to be gone along with the temporary files.
TEST_F(AgentHookFaults, FailedSettingsWriteTakesTheNewBackupBack) {
  const std::string original = "{\"model\": \"opus\"}\n";
  write(settings(), original);
  g_fail_target = settings().string();
  auto r = claude_hooks_install(xx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Couldn't write " + settings().string() + "; it was left as it is");
  EXPECT_EQ(read(settings()), original);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AgentHookFaults, FailedReinstallKeepsTheEarlierBackupSoUninstallStillRestores) {
  const std::string original = "{\"model\":\"opus\"}";
  write(settings(), original);
  ASSERT_TRUE(claude_hooks_install(xx));
  const std::string installed = read(settings());
  const std::string record = read(backup());

  // Installing from another copy of the app would change the file; its
  // write fails.
  fs::path other = root / "other app" / "xx";
  write_exec(other, "#!/bin/sh\n");
  g_fail_target = settings().string();
  ASSERT_FALSE(claude_hooks_install(other));
  EXPECT_EQ(read(settings()), installed);
  // This record holds the user's original text from the first install. Losing it to the failed
  // attempt would make the exact restore below impossible.
  EXPECT_EQ(read(backup()), record);
  g_fail_target.clear();

  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_EQ(read(settings()), original);
  EXPECT_TRUE(leftovers().empty());
}

// Here the backup itself can't be written, and the install has to give up before it changes the
// settings.
TEST_F(AgentHookFaults, FailedBackupWriteChangesNothing) {
  const std::string original = "{}";
  write(settings(), original);
  g_fail_target = backup().string();
  auto r = claude_hooks_install(xx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Couldn't write " + backup().string() + "; it was left as it is");
  EXPECT_EQ(read(settings()), original);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(AgentHookFaults, FailedRestoreKeepsTheRecord) {
  write(settings(), "{\"a\":1}");
  ASSERT_TRUE(claude_hooks_install(xx));
  const std::string installed = read(settings());
  g_fail_target = settings().string();
  auto r = claude_hooks_uninstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Couldn't write " + settings().string() + "; it was left as it is");
  EXPECT_EQ(read(settings()), installed);
  // The record must outlast the failed restore, as the retry below needs it to give back the exact
  // text.
  ASSERT_TRUE(fs::exists(backup()));
  g_fail_target.clear();
  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_EQ(read(settings()), "{\"a\":1}");
}

}  // namespace
}  // namespace tamba::core::hooks
