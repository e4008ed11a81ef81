/*
 * Tests installing, reporting and removing hooks and the status line in Claude's settings, and
 * reporting and removing old hooks of Codex. Most tests write a settings file into the sandbox
 * home, install, compare the file, then uninstall and compare again. Uninstall has two ways, and
 * the tests cover both: while a backup matches the current file the original comes back byte for
 * byte, otherwise our entries are taken out one at a time and the rest is written in pretty form.
 * A backup that is absent or outdated therefore decides which result a test expects.
 */
#include "tamba-core/host/hooks/hooks.hpp"

#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "install/sandbox.hpp"
#include "tamba-core/host/install/shim.hpp"
#include "tamba-core/host/json_text/json_text.hpp"
#include "tamba-core/host/rc_files/rc_file.hpp"

namespace tamba::core::hooks {
namespace {

namespace fs = std::filesystem;

using test::Sandbox;
using ::testing::HasSubstr;
namespace json = boost::json;

// The order counts, because the first test compares the whole file as text.
const char* const kEvents[] = {"SessionStart", "UserPromptSubmit", "PermissionRequest",
                               "Notification", "PreCompact",       "Stop"};

// A JSON string's text, or any other value in compact form.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

class AgentHooks : public Sandbox {
 protected:
  fs::path settings() const { return home / ".claude" / "settings.json"; }
  fs::path backup() const { return data / "claude-hooks-backup.json"; }
  // The bare path serves as the command word as long as it has no characters that need quoting.
  std::string word() const { return xx.string(); }

  json::value settings_json() const { return json::parse(read(settings())); }

  // The command is pasted into the JSON as it is, so it must not need escaping. A group made here
  // has the same shape and timeout as ours, which leaves the command as the one thing that tells
  // them apart.
  static std::string group(const std::string& command) {
    return R"({"hooks":[{"type":"command","command":")" + command + R"(","timeout":5}]})";
  }
};

TEST_F(AgentHooks, InstallIntoMissingFileThenUninstallRemovesIt) {
  auto r = claude_hooks_install(xx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, settings().string());

  // Two-space pretty form, keys in the order they were made.
  std::string expected = "{\n  \"hooks\": {\n";
  for (int i = 0; i < 6; ++i) {
    expected += std::string("    \"") + kEvents[i] +
                "\": [\n      {\n        \"hooks\": [\n          {\n"
                "            \"type\": \"command\",\n"
                "            \"command\": \"" +
                word() + " hook " + kEvents[i] +
                "\",\n"
                "            \"timeout\": 5\n          }\n        ]\n      }\n    ]" +
                (i < 5 ? ",\n" : "\n");
  }
  expected += "  },\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"" +
              word() + " statusline\"\n  }\n}\n";
  EXPECT_EQ(read(settings()), expected);
  auto record = json::parse(read(backup()));
  // A null "original" records that there was no file, which is why the uninstall deletes it.
  // "written" holds the exact text of the install, against which a later edit can be noticed.
  EXPECT_EQ(json::serialize(record),
            json::serialize(json::value{
                {"path", settings().string()}, {"original", nullptr}, {"written", expected}}));
  EXPECT_TRUE(claude_hooks_status(xx).installed);

  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_FALSE(fs::exists(backup()));
  // The folder was missing before the install, and the uninstall leaves it in place.
  EXPECT_TRUE(fs::exists(settings().parent_path()));
}

TEST_F(AgentHooks, InstallUninstallGivesTheUsersFileBackByteForByte) {
  // The tab and the uneven line breaks would be lost if the JSON were parsed and written anew, so
  // the final comparison can succeed only with the saved text.
  const std::string original =
      "{\"model\":\"opus\",\t\"statusLine\":{\"type\":\"command\",\"command\":\"my-line 'x' "
      "\\\"y\\\"\"},\n"
      "\"hooks\":{\"Stop\":[{\"matcher\":\"\",\"hooks\":[{\"type\":\"command\",\"command\":"
      "\"notify\"}]}]}}";
  // Behind a link into a dotfiles folder, with a relative target.
  write(root / "home/dotfiles/claude.json", original);
  fs::create_directories(settings().parent_path());
  fs::create_symlink("../dotfiles/claude.json", settings());
  fs::permissions(root / "home/dotfiles/claude.json", fs::perms(0640));

  ASSERT_TRUE(claude_hooks_install(xx));
  ASSERT_TRUE(claude_hooks_install(xx));  // twice is the same as once
  // Replacing the path itself by a new file would have destroyed the link; the write has to reach
  // the file behind it.
  ASSERT_TRUE(fs::is_symlink(settings()));
  auto top = settings_json().as_object();
  EXPECT_EQ(S(top.at("model")), "opus");
  // The user's command is passed on as one word after --then. Each single quote in it turns into
  // '\'', while the double quotes need no change inside single quotes.
  EXPECT_EQ(S(top.at("statusLine").at("command")),
            word() + " statusline --then 'my-line '\\''x'\\'' \"y\"'");
  const auto& stop = top.at("hooks").at("Stop").as_array();
  // The user's own Stop group stays first and ours follows once, although the install ran twice.
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(S(stop[0].at("matcher")), "");
  EXPECT_EQ(S(stop[1].at("hooks").at(0).at("command")), word() + " hook Stop");
  // The second install met a file that already held our entries and must not record that as the
  // original.
  EXPECT_EQ(S(json::parse(read(backup())).at("original")), original);

  ASSERT_TRUE(claude_hooks_uninstall());
  ASSERT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read(root / "home/dotfiles/claude.json"), original);
  // Both writes have to keep the mode 0640 of the file behind the link.
  EXPECT_EQ(test::Sandbox::mode_of(root / "home/dotfiles/claude.json"), 0640u);
  EXPECT_FALSE(fs::exists(backup()));
}

// The link is the user's, but its target came from the install. So the uninstall deletes the
// target and leaves the link pointing at nothing, as it was.
TEST_F(AgentHooks, LinkToAMissingSettingsFileIsGivenBackDangling) {
  fs::create_directories(settings().parent_path());
  fs::create_directories(home / "dotfiles");
  fs::create_symlink("../dotfiles/claude.json", settings());
  ASSERT_TRUE(claude_hooks_install(xx));
  EXPECT_TRUE(claude_hooks_status(xx).installed);
  ASSERT_TRUE(fs::exists(home / "dotfiles/claude.json"));
  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_FALSE(fs::exists(home / "dotfiles/claude.json"));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(AgentHooks, OurGroupTakesThePlaceOfTheFirstOldOne) {
  // Two of the four groups are old ones of ours with other program paths, so they have to be
  // recognised by the form of the command and not by the current path. The list [before, old,
  // after, older] becomes [before, ours, after].
  write(settings(), "{\"hooks\":{\"Stop\":[" + group("before") + "," +
                        group("/old/app/xx hook Stop") + "," + group("after") + "," +
                        group("/older/xx hook Stop") + "]}}");
  ASSERT_TRUE(claude_hooks_install(xx));
  const auto top = settings_json();
  const auto& stop = top.at("hooks").at("Stop").as_array();
  ASSERT_EQ(stop.size(), 3u);
  EXPECT_EQ(S(stop[0].at("hooks").at(0).at("command")), "before");
  EXPECT_EQ(S(stop[1].at("hooks").at(0).at("command")), word() + " hook Stop");
  EXPECT_EQ(S(stop[2].at("hooks").at(0).at("command")), "after");
  // The file already held hooks of ours, so its content from before them is
  // unknown: no backup, and the uninstall removes entries one by one.
  EXPECT_FALSE(fs::exists(backup()));
  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_EQ(read(settings()),
            json_text::json_pretty(json::parse("{\"hooks\":{\"Stop\":[" + group("before") + "," +
                                               group("after") + "]}}")) +
                "\n");
}

TEST_F(AgentHooks, EditAfterInstallKeepsTheEditAndDropsOnlyOurs) {
  write(settings(), R"({"statusLine":{"type":"command","command":"a b","padding":1}})");
  ASSERT_TRUE(claude_hooks_install(xx));
  // The edit makes the file differ from the recorded text, so putting the original back would
  // throw the user's changes away.
  auto top = settings_json().as_object();
  top["theme"] = "dark";
  top["hooks"].as_object()["Stop"].as_array().push_back(json::parse(group("mine")));
  write(settings(), json::serialize(top));

  ASSERT_TRUE(claude_hooks_uninstall());
  // "a b" is unwrapped from our command and its "padding" is still there. Stop keeps the user's
  // group, and the five events that held nothing but ours are gone.
  EXPECT_EQ(
      read(settings()),
      "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"a b\",\n"
      "    \"padding\": 1\n  },\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
      "          {\n            \"type\": \"command\",\n            \"command\": \"mine\",\n"
      "            \"timeout\": 5\n          }\n        ]\n      }\n    ]\n  },\n"
      "  \"theme\": \"dark\"\n}\n");
  EXPECT_FALSE(fs::exists(backup()));
}

// There is no backup here, so entries are removed one at a time. Filling each gap with the last
// key, as a plain erase on a Boost.JSON object does, would turn a, b, c into a, c, b; the removal
// has to keep the order. The second half checks the same for the events inside "hooks".
TEST_F(AgentHooks, UninstallKeepsTheKeyOrder) {
  write(settings(), "{\"a\":1,\"hooks\":{\"Stop\":[" + group("/old/xx hook Stop") +
                        "]},\"statusLine\":{\"command\":\"/old/xx statusline\"},\"b\":2,\"c\":3}");
  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_EQ(read(settings()), "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n");

  write(settings(), "{\"hooks\":{\"SessionStart\":[" + group("/old/xx hook SessionStart") +
                        "],\"X\":[" + group("x") + "],\"Y\":[" + group("y") + "],\"Z\":[" +
                        group("z") + "]}}");
  ASSERT_TRUE(claude_hooks_uninstall());
  const auto top = settings_json();
  std::vector<std::string> events;
  for (const auto& e : top.at("hooks").as_object()) events.emplace_back(e.key());
  EXPECT_EQ(events, (std::vector<std::string>{"X", "Y", "Z"}));
}

// After the edit the recorded original no longer fits the file, so the reinstall discards it. The
// uninstall then removes our entries one by one, and "hooks" disappears once it is empty.
TEST_F(AgentHooks, EditAfterInstallDropsTheBackupOnReinstall) {
  ASSERT_TRUE(claude_hooks_install(xx));
  auto top = settings_json().as_object();
  top["theme"] = "dark";
  write(settings(), json::serialize(top));
  ASSERT_TRUE(claude_hooks_install(xx));
  EXPECT_FALSE(fs::exists(backup()));
  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_EQ(read(settings()), "{\n  \"theme\": \"dark\"\n}\n");
}

TEST_F(AgentHooks, RefusedSettingsStayUnchanged) {
  // Covers a wrong shape at three levels (the event map, one event, the whole file), then text
  // that can't be read as JSON. The content is a std::string because the row of zero bytes would
  // end at its first byte as a C string.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hooks":[]})", "hooks isn't in the expected format"},
      {R"({"hooks":{"PreCompact":{}}})", "hooks isn't in the expected format"},
      {"[1,2]", settings().string() + " isn't in the expected format"},
      {"{\"a\":", settings().string() + " isn't valid JSON"},
      // Too large for a number: written back it would no longer be JSON.
      {"{\"n\":1e400}", settings().string() + " isn't valid JSON"},
      {std::string(3000, '\0'),
       settings().string() +
           " holds nothing but zero bytes, as if a write was cut off by a power loss; it was left "
           "as it is. Restore it from a backup or delete it first"},
      {"\xff\xfe", settings().string() + " isn't UTF-8 text; it was left as it is"},
  };
  for (const auto& [content, message] : cases) {
    write(settings(), content);
    auto r = claude_hooks_install(xx);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().message(), message);
    // Neither the settings nor a backup may be touched, so the checks have to come before the
    // first write.
    EXPECT_EQ(read(settings()), content);
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(AgentHooks, DeeplyNestedSettingsAreKept) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  write(settings(), "{\"deep\":" + deep + "}");
  ASSERT_TRUE(claude_hooks_install(xx));
  // Boost.JSON's own parse() stops at a depth of 32 by default, and this value is nested 100 deep,
  // so the project's parser reads it back.
  auto written = json_text::json_parse(read(settings()));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(json_text::json_compact(written->at("deep")), deep);
  ASSERT_TRUE(claude_hooks_uninstall());
  EXPECT_EQ(read(settings()), "{\"deep\":" + deep + "}");
}

TEST_F(AgentHooks, MessagesFollowTheLanguage) {
  write(settings(), "[]");
  // The language is switched just before the call, so the message has to be put together at the
  // time of the failure. The path stays in front of the translated text.
  i18n::i18n_set_lang(i18n::Lang::zh);
  auto r = claude_hooks_install(xx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), settings().string() + " 的格式不对");
}

TEST_F(AgentHooks, StatusLineWrapping) {
  struct Case {
    std::string before;             // statusLine value
    std::string installed_command;  // empty: left as it was
    std::string after_uninstall;    // statusLine after the uninstall; empty: removed
  };
  const std::string w = word();
  // A type other than "command" or a missing command leaves the value alone. A blank command
  // counts as none, so it isn't wrapped and nothing comes back later. An old line of ours is
  // replaced and not wrapped again: its --then 'u' is carried over, and the uninstall yields "u".
  const Case cases[] = {
      {R"({"type":"command","command":"a b"})", w + " statusline --then 'a b'",
       R"({"type":"command","command":"a b"})"},
      {R"({"type":"command","command":"echo 'it'"})", w + " statusline --then 'echo '\\''it'\\'''",
       R"({"type":"command","command":"echo 'it'"})"},
      {R"({"type":"static","command":"a"})", "", R"({"type":"static","command":"a"})"},
      {R"({"type":"command","command":"   "})", w + " statusline", ""},
      {R"({"type":"command","command":")" + std::string("/old/xx statusline") + "\"}",
       w + " statusline", ""},
      {R"({"type":"command","command":")" + std::string("/old/xx statusline --then 'u'") + "\"}",
       w + " statusline --then 'u'", R"({"type":"command","command":"u"})"},
      {R"({"type":"command"})", "", R"({"type":"command"})"},
  };
  for (const auto& c : cases) {
    write(settings(), R"({"statusLine":)" + c.before + "}");
    ASSERT_TRUE(claude_hooks_install(xx));
    const auto line = settings_json().at("statusLine");
    if (c.installed_command.empty()) {
      // Compares the whole value, so an added or lost member would show as well.
      EXPECT_EQ(line, json::parse(c.before)) << c.before;
    } else {
      EXPECT_EQ(S(line.at("command")), c.installed_command) << c.before;
    }
    // Drop the backup so the uninstall works entry by entry.
    fs::remove(backup());
    ASSERT_TRUE(claude_hooks_uninstall());
    // The file exists in every case, even when its status line is removed, because without the
    // backup the uninstall edits it.
    auto top = settings_json().as_object();
    if (c.after_uninstall.empty()) {
      EXPECT_FALSE(top.contains("statusLine")) << c.before;
    } else {
      EXPECT_EQ(top.at("statusLine"), json::parse(c.after_uninstall)) << c.before;
    }
  }
}

TEST_F(AgentHooks, CommandWordIsQuotedForTheShell) {
  struct Case {
    std::string dir;
    std::string quoted;
  };
  // The form of quoting depends on the characters. A blank needs double quotes, but these would
  // still let the shell run $(id), so that path gets single quotes. A single quote in the path is
  // written as '\''.
  const Case cases[] = {
      {"My App", "\"" + (root / "My App" / "xx").string() + "\""},
      {"a$(id)b", "'" + (root / "a$(id)b" / "xx").string() + "'"},
      {"it's app", "'" + root.string() + "/it'\\''s app/xx'"},
  };
  for (const auto& c : cases) {
    fs::path program = root / c.dir / "xx";
    write_exec(program, "#!/bin/sh\n");
    ASSERT_TRUE(claude_hooks_install(program));
    auto top = settings_json();
    EXPECT_EQ(S(top.at("hooks").at("Stop").at(0).at("hooks").at(0).at("command")),
              c.quoted + " hook Stop");
    EXPECT_EQ(S(top.at("statusLine").at("command")), c.quoted + " statusline");
    // The recognisers still find the quoted lines as ours.
    EXPECT_TRUE(claude_hooks_status(program).installed);
    ASSERT_TRUE(claude_hooks_uninstall());
    // Each round starts without a settings file, so the uninstall has to delete it again, and the
    // next program path meets no earlier entries.
    EXPECT_FALSE(fs::exists(settings()));
  }
  // With the shim in place the bare word is used.
  ASSERT_TRUE(install::cli_shim_install(xx));
  ASSERT_TRUE(claude_hooks_install(xx));
  EXPECT_EQ(S(settings_json().at("hooks").at("Stop").at(0).at("hooks").at(0).at("command")),
            "xx hook Stop");
}

TEST_F(AgentHooks, HelperProgramMustBeAbsolute) {
  // A bare name has no folder part, which gives the "not set" message, while "bin/xx" has one that
  // is relative and is named in the message.
  auto r = claude_hooks_install("xx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The helper-program directory is not set");
  r = claude_hooks_install("bin/xx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The helper-program directory bin is not an absolute path");
  EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(AgentHooks, ConfigDirFromEnvironmentThenLoginShell) {
  // The two sources get different folders, so each result shows which one was used.
  login_rc("CLAUDE_CONFIG_DIR='" + (root / "fromshell").string() + "'; export CLAUDE_CONFIG_DIR\n");
  EXPECT_EQ(claude_config_dir(), root / "fromshell");
  ::setenv("CLAUDE_CONFIG_DIR", (root / "fromenv").c_str(), 1);
  EXPECT_EQ(claude_settings_path(), root / "fromenv" / "settings.json");
  ::setenv("CLAUDE_CONFIG_DIR", "", 1);
  // An empty variable counts as unset, and the lookup falls back to the shell's value.
  EXPECT_EQ(claude_config_dir(), root / "fromshell");
  // Two of the lookups needed the login shell, yet it ran once, so its answer is kept.
  EXPECT_EQ(shell_starts(), 1);
}

TEST_F(AgentHooks, StatusPreviewAndPresence) {
  auto st = claude_hooks_status(xx);
  EXPECT_EQ(st.harness, "claude");
  // Neither the configuration folder nor the program exists yet; the steps below add one at a
  // time, and either is enough.
  EXPECT_FALSE(st.present);
  EXPECT_FALSE(st.installed);
  auto preview = json::parse(st.preview);
  EXPECT_EQ(preview.as_object().size(), 2u);
  EXPECT_EQ(S(preview.at("statusLine").at("command")), word() + " statusline");
  EXPECT_EQ(preview.at("hooks").as_object().size(), 6u);

  write(settings(), R"({"statusLine":{"type":"command","command":"mine"}})");
  st = claude_hooks_status(xx);
  EXPECT_TRUE(st.present);  // the configuration folder exists
  EXPECT_EQ(S(json::parse(st.preview).at("statusLine").at("command")),
            word() + " statusline --then 'mine'");
  // The preview shows how the user's command would be wrapped, but making it must leave the file
  // as it was.
  EXPECT_EQ(read(settings()), R"({"statusLine":{"type":"command","command":"mine"}})");

  // With the folder gone, the program in `bin` is the one remaining sign that Claude is there.
  fs::remove_all(home / ".claude");
  write_exec(bin / "claude", "#!/bin/sh\n");
  EXPECT_TRUE(claude_hooks_status(xx).present);
}

TEST_F(AgentHooks, CodexOldHooksAreReportedAndRemoved) {
  // Runs the status query anew on each call, so the same lambda shows the list before and after
  // the old hooks appear.
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& [row, st] : hooks_status_entry(xx)) names.push_back(st.harness);
    return names;
  };
  EXPECT_THAT(listed(), ::testing::ElementsAre("claude"));
  ASSERT_NE(find_harness_hooks("codex"), nullptr);
  // Codex has a row without an install function, so a caller has to check the pointer before using
  // it.
  EXPECT_EQ(find_harness_hooks("codex")->install, nullptr);
  EXPECT_EQ(find_harness_hooks("Claude"), nullptr);

  const fs::path hooks = home / ".codex" / "hooks.json";
  // Our entry sits under two events and once with a quoted path that contains a blank. Both have
  // to be recognised by their command, whatever event lists them.
  write(hooks, "{\"hooks\":{\"PermissionRequest\":[" +
                   group("'/o ld/xx' hook codex-PermissionRequest") + "," + group("other") +
                   "],\"Stop\":[" + group("/a/xx hook codex-PermissionRequest") +
                   "],\"Empty\":[]},\"keep\":true}");
  // Codex appears in the list once there is something of ours to remove; it was absent above.
  EXPECT_THAT(listed(), ::testing::ElementsAre("claude", "codex"));
  auto st = codex_hooks_status(xx);
  EXPECT_TRUE(st.present);
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.path, hooks.string());
  EXPECT_EQ(st.preview, "");

  ASSERT_TRUE(codex_hooks_uninstall());
  // "Stop" goes because our group was all it held, and "Empty" goes although it was empty from the
  // start. The foreign group and "keep" survive.
  EXPECT_EQ(read(hooks), json_text::json_pretty(json::parse("{\"hooks\":{\"PermissionRequest\":[" +
                                                            group("other") + "]},\"keep\":true}")) +
                             "\n");
  EXPECT_FALSE(codex_hooks_status(xx).installed);
}

TEST_F(AgentHooks, CodexConfigBlocks) {
  const fs::path config = home / ".codex" / "config.toml";
  const std::string user = "model = \"o3\"\n";
  const std::pair<std::string, std::string> blocks[] = {
      {"# >>> xx >>>\n[hooks]\nx = 1\n# <<< xx <<<\n", user},
      {"# >>> Tamba >>>\n[t]\n# <<< Tamba <<<\n", user},
  };
  for (const auto& [block, left] : blocks) {
    // The block follows the user's own line, which has to come back unchanged. Both marker names
    // are recognised.
    write(config, user + block);
    EXPECT_TRUE(codex_hooks_status(xx).installed);
    ASSERT_TRUE(codex_hooks_uninstall());
    EXPECT_EQ(read(config), left);
    EXPECT_FALSE(codex_hooks_status(xx).installed);
  }
  // A file that holds only our block and was created by us goes away.
  write(config, blocks[0].first);
  // This note is what allows the file to be deleted. It has to be cleared along with the file, or
  // it would apply to a later file at the same path.
  rc_files::note_created_file(config, true);
  ASSERT_TRUE(codex_hooks_uninstall());
  EXPECT_FALSE(fs::exists(config));
  EXPECT_TRUE(rc_files::created_files_list().empty());
  // Not created by us: it stays, empty.
  write(config, blocks[0].first);
  ASSERT_TRUE(codex_hooks_uninstall());
  // The same content without the note: emptied, but kept, since the file may be the user's own.
  EXPECT_EQ(read(config), "");
}

TEST_F(AgentHooks, CodexConfigCreatedThroughALinkIsRemovedThroughIt) {
  const fs::path config = home / ".codex" / "config.toml";
  fs::create_directories(config.parent_path());
  write(home / "dotfiles/codex.toml", "# >>> xx >>>\n[hooks]\n# <<< xx <<<\n");
  fs::create_symlink("../dotfiles/codex.toml", config);
  // The note is made with the link's path while the file to delete is the link's target, so the
  // removal has to follow the link and still clear the note.
  rc_files::note_created_file(config, true);
  ASSERT_TRUE(codex_hooks_uninstall());
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_FALSE(fs::exists(home / "dotfiles/codex.toml"));
  EXPECT_TRUE(rc_files::created_files_list().empty());
}

TEST_F(AgentHooks, UninstallWithNothingToDoSucceeds) {
  EXPECT_TRUE(claude_hooks_uninstall());
  EXPECT_TRUE(codex_hooks_uninstall());
  // An uninstall that finds no settings must not create them.
  EXPECT_FALSE(fs::exists(settings()));
  write(settings(), "{oops");
  auto r = claude_hooks_uninstall();
  ASSERT_FALSE(r);
  // Broken JSON is an error on uninstall too. The message gives the position of the fault, and the
  // file stays as it was.
  EXPECT_THAT(r.error().message(), HasSubstr("line 1 column"));
  EXPECT_EQ(read(settings()), "{oops");
}

}  // namespace
}  // namespace tamba::core::hooks
