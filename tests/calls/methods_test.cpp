/*
 * Checks the fixed rules behind a remote request: the method table, the check of a needed feature
 * against what a computer advertises, and the error values. A method's exact name leads to a row
 * with its feature, deadline, lane and flags; the feature then passes or turns into a RemoteError
 * of code and text. The texts follow the language set last, so the tests that compare them set it
 * first.
 */
#include <gtest/gtest.h>

#include <set>

#include "tamba-core/session/calls/errors.hpp"
#include "tamba-core/session/calls/methods.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::calls {
namespace {

TEST(RemoteMethods, TableRowsByExactName) {
  // Every method of the table, each its own row.
  const std::string_view all[] = {
      "fs.list",          "fs.stat",      "fs.read",         "fs.write",     "fs.tree",
      "fs.mkdir",         "fs.move",      "fs.copy",         "fs.trash",     "agent.conversations",
      "agent.search",     "agent.recent", "git.status",      "git.diff",     "git.log",
      "git.commit_files", "git.branches", "agent.usage",     "tcp.ports",    "tcp.connect",
      "voice.status",     "voice.model",  "voice.recognize", "session.read", "session.input",
      "session.viewed",   "app.update"};
  EXPECT_EQ(std::size(all), 27u);
  // Holds row addresses, not names: two names that led to one shared row would leave fewer than 27
  // entries.
  std::set<const RemoteMethod*> distinct;
  for (auto name : all) {
    const RemoteMethod* m = remote_method(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->name, name);
    distinct.insert(m);
  }
  EXPECT_EQ(distinct.size(), 27u);

  struct Row {
    std::string_view name, feature;
    int deadline;
    bool stream, reask;
    int lane;
  };
  // A sample of rows, in the order of the fields above. For example, fs.move needs file_ops, has a
  // deadline of 1800, is no stream, is not marked for asking again and uses lane 0.
  const Row rows[] = {
      {"fs.list", "files", 20, false, true, 0},
      {"fs.read", "files", 20, true, true, 2},
      {"fs.write", "upload", 20, true, true, 2},
      {"fs.move", "file_ops", 1800, false, false, 0},
      {"agent.search", "search", 4, false, true, 0},
      {"voice.recognize", "voice", 20, true, true, 1},
      {"session.input", "send", 20, false, false, 0},
      {"app.update", "update", 60, false, false, 0},
      {"tcp.connect", "tunnel", 20, true, true, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const RemoteMethod* m = remote_method(r.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->feature, r.feature);
    EXPECT_EQ(m->deadline.count(), r.deadline);
    EXPECT_EQ(m->stream, r.stream);
    EXPECT_EQ(m->reask, r.reask);
    EXPECT_EQ(m->lane, r.lane);
  }
  // Neither a prefix nor another case of a name matches; the lookup gives null, which callers have
  // to check.
  EXPECT_EQ(remote_method("fs.lis"), nullptr);
  EXPECT_EQ(remote_method("FS.LIST"), nullptr);
  // The lane lookup has an answer for unknown names too: lane 2.
  EXPECT_EQ(remote_lane("no.such"), 2);
  EXPECT_EQ(remote_lane("voice.recognize"), 1);
}

TEST(RemoteFeatureCheck, FeatureWinsThenMarkerThenTooOld) {
  i18n::i18n_set_lang(i18n::Lang::en);
  const std::string files_text =
      "\u201cAllow other devices to view files\u201d is off on this computer";
  const std::string tunnel_text =
      "\u201cAllow other devices to open web services\u201d is off on this computer";
  const std::string old_text = "The computer's Ovrel is too old for this. Update it first.";
  struct Case {
    const char* name;
    std::vector<std::string> advertised;
    std::string_view feature;
    std::string code;  // empty: passes
    std::string text;
  };
  // The feature itself is looked for first, then the marker that switches it off. files_off covers
  // files, git and voice but not tunnel, so tunnel with files_off alone counts as too old. With
  // both markers present, tunnel is refused with the tunnel text, whatever the order of the list.
  const Case cases[] = {
      {"feature beside its marker", {"files", "files_off"}, "files", "", ""},
      {"files_off refuses git", {"files_off"}, "git", "not_allowed", files_text},
      {"files_off refuses voice", {"files_off", "tunnel"}, "voice", "not_allowed", files_text},
      {"tunnel_off", {"tunnel_off", "files_off"}, "tunnel", "not_allowed", tunnel_text},
      {"files_off says nothing of tunnel", {"files_off"}, "tunnel", "unsupported", old_text},
      {"tunnel_off says nothing of files", {"tunnel_off"}, "files", "unsupported", old_text},
      {"missing", {}, "git", "unsupported", old_text},
      {"prefix is not the feature", {"gitx", "gi"}, "git", "unsupported", old_text},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = remote_feature_check(k.advertised, k.feature);
    if (k.code.empty()) {
      // No value means the request may go on.
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (RemoteError{k.code, k.text}));
    }
  }
}

TEST(RemoteErrors, TextsInTheCurrentLanguage) {
  i18n::i18n_set_lang(i18n::Lang::zh);
  EXPECT_EQ(remote_err_port_in_use(8080),
            (RemoteError{"port_in_use", "这台设备上的 8080 端口用不了"}));
  EXPECT_EQ(remote_err_disconnected().message, "和电脑的连接断开了");
  i18n::i18n_set_lang(i18n::Lang::en);
  // The same call gives the other language now: the text is made when the error is built.
  EXPECT_EQ(remote_err_port_in_use(8080).message, "Port 8080 can't be used on this device");
  EXPECT_EQ(remote_err_busy(), (RemoteError{"busy", "Too many transfers at once"}));
  EXPECT_EQ(remote_err_timeout(), (RemoteError{"timeout", "The computer didn't answer"}));
  proto::v1::Reply r;
  r.error = "no such file";
  r.error_code = "not_found";
  // The payload plays no part in the error; code and text alone are taken over.
  r.payload = proto::Bytes::copy(std::string_view("x"));
  EXPECT_EQ(remote_error_from_end(r), (RemoteError{"not_found", "no such file"}));
}

}  // namespace
}  // namespace tamba::core::calls
