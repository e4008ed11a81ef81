// The session, computer and account operations through the built library,
// as the user interface calls them, with no core started: the defaults,
// the request numbers of projects and the operations that need no client.
#include <gtest/gtest.h>

#include <filesystem>

#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/lib.hpp"
#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

namespace fs = std::filesystem;

const Library& lib() { return loaded_library(library_path()); }

Bytes unit() { return Bytes{0}; }
Bytes zero(int width) { return Bytes(static_cast<std::size_t>(width) + 1, 0); }
Bytes absent() { return Bytes{0, 0}; }

// The reply bytes of a text result.
Bytes text_reply(std::string_view s) {
  Bytes out{0};
  auto a = Args().str(s).data();
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

// A launch command: id, name, harness, program, args, env, permission,
// model, effort, opens_in, preset, changed, installed.
struct Env {
  std::string name, value;
  bool hidden;
};
Args& launch_command(Args& a, const std::string& harness, const std::string& program,
                     const std::vector<std::string>& args, const std::vector<Env>& env,
                     const std::string& permission, const std::string& model) {
  a.str("id").str("name").str(harness).str(program).strs(args).i32(
      static_cast<std::int32_t>(env.size()));
  for (const auto& e : env) a.str(e.name).str(e.value).flag(e.hidden);
  return a.str(permission).str(model).str("").i32(0).flag(true).flag(true).flag(true);
}

TEST(ApiOpsUi, DefaultsWithoutAClient) {
  const Args spawn = Args()
                         .str("pc")
                         .str("/w")
                         .strs({"ls"})
                         .flag(true)
                         .str("")
                         .str("p")
                         .str("n")
                         .str("")
                         .str("")
                         .str("")
                         .flag(false);
  struct Case {
    std::int32_t id;
    Args args;
    Bytes reply;
  } cases[] = {
      {1, Args().str("req"), unit()},                         // account_approve
      {2, Args().str("a").str("b"), unit()},                  // account_change_password
      {3, Args().str("me@x"), unit()},                        // account_check
      {4, Args().str("req"), unit()},                         // account_decline
      {5, Args(), unit()},                                    // account_delete
      {6, Args().str("me@x"), unit()},                        // account_login_start
      {7, Args().str("me@x").str("123"), unit()},             // account_login_verify
      {8, Args(), unit()},                                    // account_logout
      {9, Args(), unit()},                                    // account_refresh
      {10, Args().str("pc"), unit()},                         // account_remove_device
      {11, Args().str("me@x").str("register"), unit()},       // account_send_code
      {12, Args().str("me@x").str("pw"), unit()},             // account_sign_in_password
      {13, Args().str("me@x").str("1").str("pw"), unit()},    // account_verify_set_password
      {39, Args().u32(1).str("p").u32(2), zero(8)},           // agent_answer
      {40, Args().u32(1).str("p"), zero(8)},                  // agent_answer_next
      {41, Args().u32(1).str("p").u32(2).str("t"), zero(8)},  // agent_answer_text
      {42, Args().u32(1), zero(8)},                           // agent_interrupt
      {43, Args().u32(1).i32(2).u32(3), zero(8)},             // agent_list_close
      {44, Args().u32(1).i32(0).u32(3).str("row"), zero(8)},  // agent_list_pick
      {45, Args().u32(1).str("t").strs({"a", "b"}).str("x"), zero(8)},  // agent_menu
      {46, Args().u32(1).u64(9), unit()},                               // agent_older
      {47, Args().u32(1), zero(8)},                                     // agent_open_app
      {48, Args().u32(1).str("usage"), zero(8)},                        // agent_panel
      {49, Args().u32(1).str("hi").flag(true), zero(8)},                // agent_send
      {50, Args().u32(1).str("hi").flag(true).strs({"/a.png"}).str(""),
       zero(8)},                                  // agent_send_images
      {51, Args().u32(1), zero(8)},               // agent_send_queued
      {52, Args().u32(1).str("plan"), zero(8)},   // agent_set_mode
      {53, Args().u32(1).flag(true), unit()},     // agent_subscribe
      {54, Args().u32(1), zero(8)},               // agent_withdraw
      {56, Args(), unit()},                       // cancel_pair
      {59, Args(), unit()},                       // clear_kept
      {63, Args().u32(1), unit()},                // close_session
      {69, Args().str("pc").str("s"), unit()},    // end_session
      {92, Args().u32(1), unit()},                // hand_back_control
      {103, Args(), zero(8)},                     // kept_bytes
      {110, Args().str("a note"), unit()},        // log_note
      {113, Args(), unit()},                      // network_changed
      {115, Args().str("pc").str("c"), zero(4)},  // open_conversation
      {118, Args().str("pc").str("s").u16(80).u16(24).flag(true).u8(0).flag(false), zero(4)},
      {119, Args().str("123456").opt("1.2.3.4:5"), unit()},    // pair_code
      {120, Args().str("pc").str("x"), unit()},                // pair_nearby
      {121, Args().str("quorlet://pair?v=1"), unit()},         // pair_qr
      {126, Args(), unit()},                                   // recheck
      {127, Args().u32(1), unit()},                            // redraw_session
      {133, Args().u32(1).u16(100).u16(40), unit()},           // resize_session
      {134, Args().str("pc").strs({"s"}).flag(true), unit()},  // restore_sessions
      {136, Args().u32(1).u32(50), unit()},                    // scroll_session
      {138, Args().u32(1).bytes({1, 2}), unit()},              // send_input
      {139, Args().u32(1).str("KeyA").u8(0).str("a").u32(0x61).u8(1).u32(1), unit()},
      {140, Args().u32(1).str("ls").flag(true), unit()},    // send_text
      {143, Args().flag(true), unit()},                     // set_background_sync
      {144, Args().u32(1).flag(true).flag(false), unit()},  // set_control
      {145, Args().str("phone"), unit()},                   // set_device_name
      {147, Args().i32(1).str("pc").str("Desk").flag(true).strs({"10.0.0.2:7"}), unit()},
      {148, Args().flag(false), unit()},                     // set_network
      {149, Args().str("pc").strs({"10.0.0.2"}), unit()},    // set_peer_addrs
      {150, Args().str("fcm").str("tok"), unit()},           // set_push_token
      {151, Args().str("code"), unit()},                     // set_server_access
      {152, Args().str("https://r"), unit()},                // set_server_url
      {153, Args().str("pc").str("s").str("note"), unit()},  // set_session_note
      {154, Args().u32(1).u8(3), unit()},                    // set_size_mode
      {158, Args().str("pc"), unit()},                       // spawn_options
      {159, spawn, unit()},                                  // spawn_terminal
      {170, Args().str("pc"), unit()},                       // unpair
      {182, Args().str("pc"), unit()},                       // wake_computer
      {183, Args().i32(2), unit()},                          // watch_sessions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(lib().call_sync(c.id, c.args.data()), c.reply);
  }
  // edit_launch_commands runs on the worker pool; tag 1 is a text.
  EXPECT_EQ(wait_one(lib().call(68, Args().str("pc").i32(1).str("x").data())), unit());
}

TEST(ApiOpsUi, ProjectRequestNumbersAreFreshWithoutAClient) {
  auto number = [](const Bytes& reply) {
    Reply r(reply);
    EXPECT_EQ(r.action(), 0);
    const std::uint64_t n = r.u64();
    EXPECT_TRUE(r.done());
    return n;
  };
  const std::uint64_t first =
      number(lib().call_sync(14, Args().str("pc").str("/w").str("w").data()));
  EXPECT_GE(first, 1u);
  EXPECT_EQ(number(lib().call_sync(129, Args().str("pc").str("p1").data())), first + 1);
  EXPECT_EQ(number(lib().call_sync(130, Args().str("pc").str("p1").str("n").data())), first + 2);
  EXPECT_EQ(number(lib().call_sync(131, Args().str("pc").strs({"p2", "p1"}).data())), first + 3);
  EXPECT_EQ(number(lib().call_sync(132, Args().str("pc").str("p1").data())), first + 4);
  // The session's agent actions keep the client's own numbering: 0 without one.
  EXPECT_EQ(lib().call_sync(42, Args().u32(7).data()), zero(8));
}

TEST(ApiOpsUi, ParsePairUriIsAbsentOnEveryFailure) {
  const auto computer = crypto::identity_generate();
  const auto keys = crypto::identity_public_keys(computer);
  const std::string e = crypto::base64_encode(keys.ed25519, crypto::Base64::url_unpadded);
  const std::string k = crypto::base64_encode(keys.x25519, crypto::Base64::url_unpadded);
  const std::string id = crypto::key_fingerprint_of(keys);
  const std::string t = crypto::base64_encode(Bytes{1, 2, 3}, crypto::Base64::url_unpadded);
  const std::string base = "quorlet://pair?v=1&e=" + e + "&k=" + k + "&t=" + t;
  for (const std::string& bad :
       {std::string(), std::string("hello"), std::string("quorlet://pair?v=2"), base,
        base + "&id=" + id.substr(1), base + "&id=" + id + "&n=%zz"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(lib().call_sync(122, Args().str(bad).data()), absent());
  }
  Reply r(lib().call_sync(122, Args().str(base + "&id=" + id + "&n=Desk+PC").data()));
  EXPECT_EQ(r.action(), 0);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.str(), id);
  EXPECT_EQ(r.str(), "Desk PC");
  EXPECT_EQ(r.str(), crypto::key_fingerprint_short(keys));
  EXPECT_TRUE(r.done());
}

TEST(ApiOpsUi, HarnessRecords) {
  // Number 0 and an unknown number: every field empty.
  const Bytes empty = lib().call_sync(98, Args().i32(0).data());
  Reply e(empty);
  EXPECT_EQ(e.action(), 0);
  EXPECT_EQ(e.i32(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.str(), "");
  EXPECT_EQ(lib().call_sync(98, Args().i32(9).data()), empty);

  Bytes known{0};
  auto count = Args().i32(3).data();
  known.insert(known.end(), count.begin(), count.end());
  for (std::int32_t n : {1, 2, 3}) {
    const Bytes one = lib().call_sync(98, Args().i32(n).data());
    known.insert(known.end(), one.begin() + 1, one.end());
  }
  EXPECT_EQ(lib().call_sync(104, {}), known);

  Reply codex(lib().call_sync(98, Args().i32(2).data()));
  EXPECT_EQ(codex.action(), 0);
  EXPECT_EQ(codex.i32(), 2);
  EXPECT_EQ(codex.str(), "codex");
  EXPECT_EQ(codex.str(), "Codex");
  EXPECT_EQ(codex.str(), "CX");
  EXPECT_EQ(codex.str(), "codex");
}

TEST(ApiOpsUi, LaunchCommandLineHidesSecretValues) {
  const Bytes claude = lib().call_sync(98, Args().i32(1).data());
  const Bytes harness(claude.begin() + 1, claude.end());
  struct Case {
    std::vector<Env> env;
    std::string permission, model, line;
  } cases[] = {
      {{{"FOO", "s3cret", true}}, "", "", "FOO=\u2022\u2022\u2022\u2022 claude --verbose"},
      {{{"FOO", "s3cret", true}, {"BAR", "a b", false}},
       "bypass",
       "opus",
       "FOO=\u2022\u2022\u2022\u2022 BAR='a b' claude --dangerously-skip-permissions --model opus "
       "--verbose"},
      {{}, "plan", "", "claude --permission-mode plan --verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Args a;
    a.raw(harness);
    launch_command(a, "claude", "claude", {"--verbose"}, c.env, c.permission, c.model);
    EXPECT_EQ(lib().call_sync(105, a.data()), text_reply(c.line));
  }
}

TEST(ApiOpsUi, LaunchArgsSplitAndJoin) {
  const std::vector<std::string> words = {"a b", "it's", "", "plain"};
  const Bytes joined = lib().call_sync(102, Args().strs(words).data());
  EXPECT_EQ(joined, text_reply("'a b' 'it'\\''s' '' plain"));
  Bytes split{0};
  auto w = Args().strs(words).data();
  split.insert(split.end(), w.begin(), w.end());
  EXPECT_EQ(lib().call_sync(160, Args().str("'a b' 'it'\\''s' '' plain").data()), split);
}

TEST(ApiOpsUi, NormalizePeerAddrIsAbsentForBadAddresses) {
  for (const char* bad : {"", "http://host:5", "host:99999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(lib().call_sync(114, Args().str(bad).data()), absent());
  }
}

TEST(ApiOpsUi, PushSendersOpensTheStoreItFinds) {
  char tmpl[] = "/tmp/api-ops-push-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // A directory without the store gets an empty, migrated one.
  EXPECT_EQ(lib().call_sync(123, Args().str(dir.string()).data()), zero(4));
  EXPECT_TRUE(fs::exists(dir / "quorlet.db"));
  // A directory that does not exist is the general error.
  EXPECT_EQ(lib().call_sync(123, Args().str((dir / "no" / "such").string()).data())[0], 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamba::ui
