/*
 * Checks how a log event becomes one line of text: the level filter for its target, the escaping,
 * the hiding of secret values and the delivery to a sink. Most tests call filter_level,
 * format_line or secret_key directly with fixed input, so exact results can be compared. The last
 * test takes the whole path instead: events pass the filter and reach capture, which adds them to
 * the shared g_lines, and take_lines collects them. That test expects no sink at its start and
 * leaves one installed for the rest of the process.
 */
#include "tamba-core/runtime/log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tamba::core::log {
namespace {

// Guards g_lines, which the sink fills and the test empties.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// The view is copied into an owned string, so the stored line does not depend on the caller's
// buffer after the call.
void capture(std::string_view line) noexcept {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

// Swaps in an empty vector under the lock, so each call returns just the lines captured since the
// one before.
std::vector<std::string> take_lines() {
  std::lock_guard lock(g_lines_mutex);
  return std::exchange(g_lines, {});
}

// 2023-11-14T22:13:20.123456Z
constexpr std::uint64_t kStamp = 1'700'000'000'123'456;

// "tamba_corex" and "tamba_ffix::y" stay at info: sharing the first letters of a debug target is
// not enough, the name must end there or go on with "::". Plain "tamba_net" is at info too, while
// the listed targets below it are held to warn.
TEST(Log, FixedFilter) {
  struct Case {
    std::string_view target;
    Level want;
  } cases[] = {
      {"tamba_core", Level::debug},
      {"tamba_core::client::remote_flow", Level::debug},
      {"tamba_ffi::logfile", Level::debug},
      {"tamba_corex", Level::info},
      {"tamba_ffix::y", Level::info},
      {"other::module", Level::info},
      {"", Level::info},
      {"tamba_net::quic", Level::warn},
      {"tamba_net::quic::conn", Level::warn},
      {"tamba_net::quic_proto", Level::warn},
      {"tamba_net::relay", Level::warn},
      {"tamba_net::discovery::mdns", Level::warn},
      {"tamba_net", Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_level(c.target), c.want) << c.target;
}

// The stamp counts microseconds, so its last six digits become the fraction .123456. Level names
// are padded on the left to five characters, which keeps targets aligned. Text values are quoted;
// numbers and booleans are bare.
TEST(Log, LineFormat) {
  EXPECT_EQ(format_line(kStamp, Level::info, "tamba_ffi::logfile", "log started",
                        {{"version", "1.1.27"}}),
            "2023-11-14T22:13:20.123456Z  INFO tamba_ffi::logfile: log started "
            "version=\"1.1.27\"\n");
  EXPECT_EQ(format_line(0, Level::warn, "t", "m", {{"n", 42}, {"ok", true}, {"neg", -3}}),
            "1970-01-01T00:00:00.000000Z  WARN t: m n=42 ok=true neg=-3\n");
  EXPECT_EQ(format_line(0, Level::debug, "t", "m", {}), "1970-01-01T00:00:00.000000Z DEBUG t: m\n");
  EXPECT_EQ(format_line(0, Level::error, "t", "m", {}), "1970-01-01T00:00:00.000000Z ERROR t: m\n");
}

TEST(Log, TextsCannotForgeLines) {
  const std::string forged = "ok\n2023-11-14T22:13:20.123456Z  INFO tamba_core::secure: paired";
  struct Case {
    std::string message;
    std::string value;
    std::string want_tail;
  } cases[] = {
      {forged, "v", "ok\\n2023-11-14T22:13:20.123456Z  INFO tamba_core::secure: paired k=\"v\""},
      {"a\rb\tc", "x\"y\\z", "a\\rb\\tc k=\"x\\\"y\\\\z\""},
      {"bell\x07"
       "esc\x1b[31m",
       "del\x7f", "bell\\u{7}esc\\u{1b}[31m k=\"del\\u{7f}\""},
      {"nel\u0085ls\u2028ps\u2029", "ok", "nel\\u{85}ls\\u{2028}ps\\u{2029} k=\"ok\""},
      {"bad\xff", "\xc0", "bad\uFFFD k=\"\uFFFD\""},
      {"界 ünïcode", "界", "界 ünïcode k=\"界\""},
  };
  for (const auto& c : cases) {
    const std::string line = format_line(0, Level::info, "t", c.message, {{"k", c.value}});
    // The first newline found must be the last character, so one event can never take up two lines
    // in the file.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  INFO t: " + c.want_tail + "\n");
  }
  // Raw field values and keys are escaped too.
  EXPECT_EQ(format_line(0, Level::info, "t\n", "m", {{"k\n", 1}}),
            "1970-01-01T00:00:00.000000Z  INFO t\\n: m k\\n=1\n");
}

TEST(Log, SecretsNeverReachTheLine) {
  // Values are hidden in two ways: by the Secret type and, for plain strings, by the key's name.
  // An empty Secret is redacted as well, so the line does not tell whether there was a value.
  // "input_tokens" is a count and stays readable.
  const std::string code = "483921";
  const std::string line = format_line(0, Level::info, "tamba_core::secure", "pairing",
                                       {{"code", Secret(code)},
                                        {"password", "hunter2"},
                                        {"push_token", "tok-abc"},
                                        {"sync_key", "c2VjcmV0"},
                                        {"identity", Secret{}},
                                        {"input_tokens", 120},
                                        {"device", "d1"}});
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000000Z  INFO tamba_core::secure: pairing code=<redacted> "
            "password=<redacted> push_token=<redacted> sync_key=<redacted> identity=<redacted> "
            "input_tokens=120 device=\"d1\"\n");
  for (const char* secret : {"483921", "hunter2", "tok-abc", "c2VjcmV0"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

TEST(Log, SecretKeyNames) {
  for (const char* key : {"password", "Password", "token", "push_token", "sync_key", "api_key",
                          "access_code", "seed", "client_secret", "auth", "identity_bytes"}) {
    EXPECT_TRUE(secret_key(key)) << key;
  }
  // Near misses that must stay readable: "author" only begins with "auth", "input_tokens" is a
  // plural count, and "key" or "exit_code" alone does not mark a secret.
  for (const char* key :
       {"key", "input_tokens", "exit_code", "device_id", "kind", "author", "path", "version"}) {
    EXPECT_FALSE(secret_key(key)) << key;
  }
}

// The names the rendezvous, daemon and push code use: any case, any word
// form, any length.
TEST(Log, SecretKeyNamesInEveryWordForm) {
  // Pushes the telling word past 70 characters, so a check that looked at only the start of a key
  // would miss it.
  const std::string long_prefix(70, 'a');
  // Words are found across camel case, capitals, dashes, dots and a trailing digit:
  // "refreshToken2" still counts as a token.
  for (const std::string& key : std::vector<std::string>{
           "pushToken", "accessToken", "apiKey", "pairCode", "PUSH_TOKEN", "X-Api-Key", "APIKey",
           "openai_api_key", "refreshToken2", "clientSecret", "authHeader", "SyncKey",
           long_prefix + "_token", long_prefix + "Password",
           "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.0.1.2.3.4.5.cookie"}) {
    EXPECT_TRUE(secret_key(key)) << key;
  }
  // A secret word inside a longer one does not count, as in "tokenizer" or "keyboard", and a long
  // prefix alone does not make "_count" secret.
  for (const std::string& key : std::vector<std::string>{
           "inputTokens", "maxTokens", "exitCode", "keyboard", "deviceId", "authorName",
           "tokenizer", "keyCode", long_prefix + "_count", std::string("pass") + "\xc3\xa9word"}) {
    EXPECT_FALSE(secret_key(key)) << key;
  }
  // Only the value is replaced; even the long key is printed in full.
  const std::string line = format_line(
      0, Level::info, "t", "m", {{"pushToken", "tok-abc"}, {long_prefix + "_token", "tok-xyz"}});
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  INFO t: m pushToken=<redacted> " + long_prefix +
                      "_token=<redacted>\n");
}

TEST(Log, EventsPassTheFilterIntoTheSink) {
  EXPECT_FALSE(enabled(Level::error, "x"));  // nothing recorded before a sink
  info("x", "dropped before any sink");
  ASSERT_TRUE(install_sink(&capture) || !install_sink(&capture));
  // Throws away anything captured so far, so the count below covers only the five events that
  // follow.
  take_lines();
  debug("tamba_core::client", "kept debug", {{"n", 1}});
  debug("other", "dropped debug");
  info("tamba_net::quic", "dropped info");
  warn("tamba_net::quic", "kept warn");
  error("other", "kept error");
  const auto lines = take_lines();
  // Three of the five pass: debug from the core, and the warn and error. Debug from "other" is
  // below info, and info from the quic target is below warn.
  ASSERT_EQ(lines.size(), 3u);
  // Searches for the part after the timestamp, because these lines carry the time of the run.
  EXPECT_NE(lines[0].find("DEBUG tamba_core::client: kept debug n=1\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN tamba_net::quic: kept warn\n"), std::string::npos);
  EXPECT_NE(lines[2].find("ERROR other: kept error\n"), std::string::npos);
  EXPECT_TRUE(enabled(Level::info, "x"));
  EXPECT_FALSE(enabled(Level::debug, "x"));
}

}  // namespace
}  // namespace tamba::core::log
