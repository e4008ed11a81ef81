/*
 * Tests version parsing, version order and cache ages as plain function calls, then finding,
 * probing and updating agents with real processes. The fixture fills a sandbox with shell scripts
 * that act as agents and puts a local Python server in the registry's place. A typical test
 * creates the agents, sets the registry's reply, calls the agent functions and compares the
 * returned info with traces on disk such as the request log or a marker file. The registry has to
 * be running before the first lookup, because a result, even a failed one, is kept for later
 * calls.
 */
#include "tamba-core/host/cli/agent_cli.hpp"

#include <gmock/gmock.h>
#include <signal.h>

#include <thread>

#include <boost/json.hpp>
#include "install/sandbox.hpp"
#include "tamba-core/host/spawn/spawn.hpp"

namespace tamba::core::cli {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::Sandbox;

// The table pins these rules: the first non-blank line alone is searched, so "no version
// here\n1.2.3" gives nothing. A number needs at least two dotted parts, so "version 3" gives
// nothing. A leading "v" is dropped at a word's start but not inside "av1.2", and a trailing dot
// or dash is cut.
TEST(AgentVersion, Parse) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.0.14 (Claude Code)", "2.0.14"},
      {"codex-cli 0.46.0", "0.46.0"},
      {"v1.2.3-beta.1 nightly", "1.2.3-beta.1"},
      {"node22 version 3", nullptr},
      {"\x1b[1mv4.5.6\x1b[0m", "4.5.6"},
      {"1.2.3.", "1.2.3"},
      {"  \n\t\nagy 1.0.2\n", "1.0.2"},
      {"no version here\n1.2.3", nullptr},
      {"av1.2 x", nullptr},
      {"tool 1.2+build.7-", "1.2+build.7"},
      {"tool 1.2.3-", "1.2.3"},
      {"\xc3\xa4"
       "1.2 x 3.4",
       "3.4"},                // a letter before the digit is no start
      {"\x1bX5.6", nullptr},  // ESC alone goes; X stays before the digit
      {"", nullptr},
  };
  for (auto [in, out] : cases) {
    auto got = agent_cli_version_parse(in);
    // A null `out` means that no version is expected. It has to be tested first, since a
    // std::string must not be built from a null pointer.
    if (out) {
      EXPECT_EQ(got, std::optional<std::string>(out)) << in;
    } else {
      EXPECT_EQ(got, std::nullopt) << in;
    }
  }
}

TEST(AgentVersion, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a compared with b
  };
  // Parts compare as numbers, so 1.10.0 ranks above 1.9.9 although text order says the reverse. A
  // missing part ranks below a zero one, which puts 1.2 below 1.2.0. Suffixes such as "-rc.1" and
  // "+7" don't count, and a part that is no number or too large for one compares equal to 0.
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},
      {"1.2", "1.2.0", -1},
      {"2.0.0-rc.1", "2.0.0", 0},
      {"1.2.x", "1.2.0", 0},
      {"99999999999999999999.1", "0.1", 0},
      {"1.2+7", "1.2", 0},
  };
  for (const auto& c : cases) {
    auto a = agent_version_numbers(c.a), b = agent_version_numbers(c.b);
    // Equality is what remains when neither side is below the other, so the test needs no operator
    // but `<`.
    int order = a < b ? -1 : (b < a ? 1 : 0);
    EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
  }
}

// The flag picks the limit, 3600 s for true and 600 s for false, and the limit itself already
// counts as stale.
TEST(AgentVersion, CacheAges) {
  EXPECT_TRUE(latest_release_fresh(true, 3599s));
  EXPECT_FALSE(latest_release_fresh(true, 3600s));
  EXPECT_TRUE(latest_release_fresh(false, 599s));
  EXPECT_FALSE(latest_release_fresh(false, 600s));
}

class AgentTools : public Sandbox {
 protected:
  // Process id as the server itself wrote it to the port file. Zero means that no server was
  // started, and both registry() and TearDown() go by that.
  pid_t registry_pid = 0;

  void SetUp() override {
    Sandbox::SetUp();
    // Never the public registry: a closed loopback port until a test starts
    // its stand-in.
    registry_settings_set({"http://127.0.0.1:1", ""});
  }

  void TearDown() override {
    // Without the guard a zero would go to kill(), which then signals the whole process group, the
    // test program included.
    if (registry_pid > 0) ::kill(registry_pid, SIGTERM);
    Sandbox::TearDown();
  }

  // A fake agent printing `version_line` for --version and running
  // `update_body` for update.
  fs::path agent(const fs::path& dir, const std::string& name, const std::string& version_line,
                 const std::string& update_body = "exit 0") {
    fs::path p = dir / name;
    // `version_line` lands between single quotes, so it must not contain one. `update_body` goes
    // in as shell code and sets the exit status of the update. With any other first argument the
    // script does nothing and exits with 0.
    write_exec(p,
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then printf '%s\\n' '" +
                   version_line +
                   "'; exit 0; fi\n"
                   "if [ \"$1\" = update ]; then " +
                   update_body + "; fi\n");
    return p;
  }

  // Sets the server's reply and starts the server on the first call. Later calls rewrite the reply
  // file and keep the same process, port and log, so requests can be counted across a change of
  // reply. A failing ASSERT leaves this method but not the test that called it.
  void registry(int status, const std::string& body) {
    boost::json::object cfg;
    cfg["status"] = status;
    cfg["body"] = body;
    // Written before the start, so the reply file exists by the time the server runs.
    write(root / "registry.json", boost::json::serialize(cfg));
    if (registry_pid) return;
    spawn::SpawnRequest req;
    req.program = TAMBA_PYTHON;
    req.args = {TAMBA_SOURCE_DIR "/tests/install/npm_registry.py", (root / "port").string(),
                (root / "registry.json").string(), (root / "registry.log").string()};
    ASSERT_TRUE(spawn::spawn_detached(req));
    // The server is detached, so its port file is the sign that it is ready. The wait ends after
    // at most 200 x 20 ms = 4 s.
    for (int i = 0; i < 200 && !fs::exists(root / "port"); ++i) std::this_thread::sleep_for(20ms);
    std::istringstream in(read(root / "port"));
    int port = 0;
    in >> port >> registry_pid;
    ASSERT_GT(port, 0);
    registry_settings_set({"http://127.0.0.1:" + std::to_string(port), ""});
  }

  // Gives one entry per log line, so a test can check both which path was asked for and how often.
  std::vector<std::string> registry_requests() {
    std::vector<std::string> out;
    std::istringstream in(read(root / "registry.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Shows three origins of the newest release side by side: the registry for claude, the tool's own
// version.json for codex, with the blanks around "0.50.0" trimmed, and none for antigravity. The
// single logged request proves that the last two did not ask the registry.
TEST_F(AgentTools, ListsInstalledAgentsWithVersionsAndNewerReleases) {
  agent(bin, "claude", "2.0.14 (Claude Code)");
  agent(bin, "codex", "codex-cli 0.46.0");
  agent(bin, "agy", "agy v1.0.0");
  write(home / ".codex" / "version.json", R"({"latest_version":"  0.50.0 "})");
  registry(200, R"({"latest":"2.1.0","stable":"2.0.9"})");

  auto list = agent_cli_list();
  // Stops the test here if the count is wrong, since the indexing below would run past the end.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (AgentToolInfo{"2.0.14", "2.1.0", "claude"}));
  EXPECT_EQ(list[1], (AgentToolInfo{"0.46.0", "0.50.0", "codex"}));
  EXPECT_EQ(list[2], (AgentToolInfo{"1.0.0", "", "antigravity"}));
  EXPECT_THAT(registry_requests(),
              ::testing::ElementsAre("/-/package/@anthropic-ai/claude-code/dist-tags"));

  // Within the hour the registry is not asked again.
  agent_cli_list();
  EXPECT_EQ(registry_requests().size(), 1u);
}

// The stable channel offers 2.0.9, which is below the installed 2.0.14 because 9 < 14 as numbers,
// so no release is shown. On the latest channel 2.1.0 would have been newer.
TEST_F(AgentTools, FollowsTheConfiguredChannelAndShowsOnlyNewer) {
  agent(bin, "claude", "2.0.14 (Claude Code)");
  write(home / ".claude" / "settings.json", R"({"autoUpdatesChannel":"stable"})");
  registry(200, R"({"latest":"2.1.0","stable":"2.0.9"})");
  EXPECT_EQ(agent_cli_detect("claude", bin / "claude"), (AgentToolInfo{"2.0.14", "", "claude"}));
}

// The second registry() call switches to a good reply with 9.0.0. The result still stays empty and
// the log still holds one request, so the second answer came from the cached failure.
TEST_F(AgentTools, FailedLookupIsCachedAsNothing) {
  agent(bin, "claude", "2.0.14");
  registry(503, "down");
  EXPECT_EQ(agent_cli_detect("claude", bin / "claude").latest, "");
  registry(200, R"({"latest":"9.0.0"})");
  EXPECT_EQ(agent_cli_detect("claude", bin / "claude").latest, "");
  EXPECT_EQ(registry_requests().size(), 1u);
}

// Status 200 alone doesn't make a reply usable: an HTML body has to end as "no release" and not as
// an error.
TEST_F(AgentTools, NotJsonOrMissingMemberGivesNoRelease) {
  agent(bin, "claude", "2.0.14");
  write(home / ".claude" / "settings.json", R"({"autoUpdatesChannel":"beta"})");
  registry(200, "<html>");
  EXPECT_EQ(agent_cli_detect("claude", bin / "claude").latest, "");
}

// With no installed version there is nothing to compare 2.1.0 with, so it isn't offered.
TEST_F(AgentTools, UnreadableVersionNeverShowsALatestRelease) {
  agent(bin, "claude", "Claude Code");
  registry(200, R"({"latest":"2.1.0"})");
  EXPECT_EQ(agent_cli_detect("claude", bin / "claude"), (AgentToolInfo{"", "", "claude"}));
}

TEST_F(AgentTools, VersionFromStandardErrorWhenOutputHasNone) {
  write_exec(bin / "agy", "#!/bin/sh\necho 'usage' ; echo 'agy 3.1.4' >&2\n");
  EXPECT_EQ(agent_cli_detect("antigravity", bin / "agy").version, "3.1.4");
}

// The script ignores its arguments, starts a background sleep, notes that child's id and then
// blocks as well. Both sleeps last a minute, so an earlier return can only come from the time
// limit. The noted id lets the test see that the child was ended too, not just the script.
TEST_F(AgentTools, HangingProbeIsKilledWithWhatItStartedAtTenSeconds) {
  write_exec(bin / "claude", "#!/bin/sh\n/bin/sleep 60 &\necho $! > '" + (root / "child").string() +
                                 "'\n/bin/sleep 60\n");
  registry(200, R"({"latest":"2.1.0"})");
  auto t0 = std::chrono::steady_clock::now();
  auto info = agent_cli_detect("claude", bin / "claude");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(info.version, "");
  // The lower bound shows that the probe got its full time, give or take half a second. The upper
  // one leaves about three seconds for the kill on a busy machine.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 13s);
  pid_t child = std::stoi(read(root / "child"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = read("/proc/" + std::to_string(child) + "/stat");
    // Once its parent is dead the child may linger as a zombie until it is reaped, so state Z
    // counts as gone. The ")" ends the program name in the stat line, which ties the match to the
    // state field.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(AgentTools, SearchDirsAndTableOrder) {
  fs::path login_bin = root / "loginbin";
  fs::create_directories(login_bin);
  login_rc("PATH='" + login_bin.string() + ":" + bin.string() + "'; export PATH\n");
  ::setenv("PATH", (bin.string() + ":" + bin.string()).c_str(), 1);
  // Entries of the login shell's PATH come first, then those of the process, then the fixed
  // folders under home. Duplicates stay: `bin` is listed once from the shell and twice from the
  // environment.
  EXPECT_THAT(agent_search_dirs(),
              ::testing::ElementsAre(login_bin, bin, bin, bin, home / ".local/bin",
                                     home / ".claude/local"));
  agent(home / ".claude/local", "claude", "1.0.0");
  agent(login_bin, "agy", "1.0.0");
  agent(bin, "codex", "1.0.0");
  // The order is that of the harness table, not of the folders: agy sits in the first folder
  // searched and is still listed last. The names are commands, so it says "agy" and not
  // "antigravity".
  EXPECT_THAT(installed_harnesses_list(), ::testing::ElementsAre("claude", "codex", "agy"));
  EXPECT_EQ(agent_program_find("claude"), home / ".claude/local/claude");
  EXPECT_EQ(agent_program_find("nothing"), std::nullopt);
}

TEST_F(AgentTools, BundledProgramFoundFirstCountsAsNotFound) {
  fs::path bundle = root / "Antigravity.app/Contents/Resources/app/bin";
  agent(bundle, "agy", "1.0.0");
  agent(bin, "agy", "1.0.0");
  // The first match decides. A copy inside the app bundle ends the search with nothing, although
  // `bin` further on holds a usable one; with the folders swapped that one is found.
  EXPECT_EQ(agent_program_in_dirs({bundle, bin}, "agy"), std::nullopt);
  EXPECT_EQ(agent_program_in_dirs({bin, bundle}, "agy"), bin / "agy");
  fs::create_directories(root / "dir/claude");  // not a regular file
  EXPECT_EQ(agent_program_in_dirs({root / "dir", bin}, "claude"), std::nullopt);
}

TEST_F(AgentTools, UpdateErrors) {
  // The first id is in no table row, the second is a known row without a program in the sandbox,
  // and each gets its own message.
  const std::pair<const char*, const char*> cases[] = {
      {"nobody", "no harness nobody"},
      {"codex", "codex is not installed"},
  };
  for (auto [id, message] : cases) {
    auto r = agent_cli_update(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), message);
  }
}

// The message is the last non-blank line of standard error, trimmed, so the empty line echoed at
// the end is passed over. Standard output is used when standard error is empty, and with neither
// the message names the program. Each agent() call overwrites the script of the one before.
TEST_F(AgentTools, UpdateReportsTheLastErrorLine) {
  agent(bin, "claude", "2.0.14",
        "echo progress; echo 'npm ERR! first' >&2; echo '  npm ERR! last  ' >&2; echo >&2; exit 1");
  auto r = agent_cli_update("claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "npm ERR! last");

  agent(bin, "claude", "2.0.14", "echo '  only output '; exit 3");
  r = agent_cli_update("claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "only output");

  agent(bin, "claude", "2.0.14", "exit 3");
  r = agent_cli_update("claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (bin / "claude").string() + " update failed");
}

TEST_F(AgentTools, ProgramsFoundThroughRelativeEntriesAreNeverRun) {
  agent(bin, "claude", "2.0.14", "echo ran > '" + (root / "updated").string() + "'");
  // The relative PATH entry "bin" leads to the script only while the sandbox root is the current
  // folder. The checks come after the old folder is restored, so a failed ASSERT can't leave later
  // tests in the sandbox.
  const auto cwd = fs::current_path();
  fs::current_path(root);
  ::setenv("PATH", "bin", 1);
  auto found = agent_program_find("claude");
  auto info = found ? agent_cli_detect("claude", *found) : AgentToolInfo{};
  auto r = agent_cli_update("claude");
  fs::current_path(cwd);
  ASSERT_EQ(found, fs::path("bin/claude"));
  // The script would have printed 2.0.14, so an empty version shows that the probe refused to
  // start it as well.
  EXPECT_EQ(info.version, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to start bin/claude: not an absolute path");
  EXPECT_FALSE(fs::exists(root / "updated"));
}

TEST_F(AgentTools, UpdateRunsThroughTheLoginShellWithTheProgramPathQuoted) {
  // A folder name that would run a command if the path went in unquoted.
  fs::path odd = root / "it's $(touch pwned) dir";
  agent(odd, "claude", "2.0.15", "echo ran > '" + (root / "updated").string() + "'; exit 0");
  ::setenv("PATH", odd.c_str(), 1);
  registry(200, R"({"latest":"2.0.15"})");
  auto r = agent_cli_update("claude");
  ASSERT_TRUE(r) << r.error().message();
  // The release equals the version the script prints, and an equal release isn't shown as newer.
  EXPECT_EQ(*r, (AgentToolInfo{"2.0.15", "", "claude"}));
  EXPECT_TRUE(fs::exists(root / "updated"));
  // An executed `touch pwned` would leave its file in the current folder of the shell, so both the
  // home folder and the test's own folder are checked.
  EXPECT_FALSE(fs::exists(home / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  // The path is in single quotes, where "$(" has no meaning to the shell. Its own quote becomes
  // '\'': close, an escaped quote, open again.
  EXPECT_THAT(read(root / "shell.log"),
              ::testing::HasSubstr("-l -i -c '" + root.string() +
                                   "/it'\\''s $(touch pwned) dir/claude' update"));
}

}  // namespace
}  // namespace tamba::core::cli
