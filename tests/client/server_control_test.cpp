// The server control on its own: the status the greeting and a lost
// connection leave, which unpair notices hold, which computers are
// registered with the service, and which steps go to the account.
#include <gtest/gtest.h>

#include <map>

#include "tamba-core/engine/client/server_control.hpp"
#include "tamba-core/net/secure/unpair.hpp"

namespace tamba::core::client {
namespace {

namespace ctl = core::control;

template <class E>
std::vector<E> of(const ServerOut& out) {
  std::vector<E> got;
  for (const auto& e : out.events)
    if (const auto* v = std::get_if<E>(&e)) got.push_back(*v);
  return got;
}

struct Computers {
  std::map<std::string, PairedComputer> rows;
  ServerView view(bool relay) const {
    return {"ME", relay,
            [this](const std::string& id) -> std::optional<PairedComputer> {
              auto it = rows.find(id);
              if (it == rows.end()) return std::nullopt;
              return it->second;
            },
            [this] {
              std::vector<std::string> ids;
              for (const auto& [id, r] : rows) ids.push_back(id);
              return ids;
            }};
  }
};

TEST(ServerControl, TheGreetingSetsTheStatusByTheAccountAndKeepsAMismatch) {
  struct Case {
    const char* what;
    ServerStatus before;  // none told yet when empty and not connected
    bool account_required;
    std::string account_id;
    bool relay;
    ServerStatus want;
  };
  const std::vector<Case> cases{
      {"no account asked", {}, false, "", true, {"", "", true}},
      {"sign-in asked, none", {"", "", false}, true, "", true, {"sign_in_required", "", true}},
      {"sign-in asked, held message",
       {"x", "held", false},
       true,
       "",
       true,
       {"sign_in_required", "held", true}},
      {"sign-in asked, signed in", {"", "", false}, true, "acct", true, {"", "", true}},
      {"a mismatch stays",
       {"account_mismatch", "other", false},
       false,
       "",
       true,
       {"account_mismatch", "other", true}},
      {"another problem goes", {"offline", "gone", false}, false, "", false, {"", "", true}},
  };
  Computers paired;
  paired.rows = {{"DESK", {}}, {"ATTIC", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerControl sc;
    (void)sc.status_set(c.before);
    ctl::Hello hello;
    hello.online_peers = {"DESK"};
    hello.asleep_peers = {{"ATTIC", "lid closed"}};
    hello.account_required = c.account_required;
    hello.account_id = c.account_id;
    auto out = sc.control(hello, paired.view(c.relay));
    EXPECT_EQ(sc.status(), c.want);
    ASSERT_EQ(out.events.size(), 2u);
    ASSERT_EQ(of<event::ServerNotice>(out).size(), 1u);
    EXPECT_EQ(of<event::ServerNotice>(out)[0].kind, "hello");
    ASSERT_EQ(of<event::ServerStatusEv>(out).size(), 1u);
    EXPECT_EQ(of<event::ServerStatusEv>(out)[0].status, c.want);
    EXPECT_TRUE(out.status_changed);
    ASSERT_TRUE(out.greeting.has_value());
    EXPECT_EQ(out.greeting->online, std::vector<std::string>{"DESK"});
    EXPECT_EQ(out.greeting->asleep, (std::map<std::string, std::string>{{"ATTIC", "lid closed"}}));
    const std::vector<std::string> all{"ATTIC", "DESK"};
    EXPECT_EQ(out.register_with, c.relay ? all : std::vector<std::string>());
    // The greeting is the account's step too.
    ASSERT_TRUE(out.account.has_value());
    EXPECT_TRUE(std::holds_alternative<ctl::Hello>(*out.account));
    // The same status again is not told again.
    auto again = sc.control(hello, paired.view(c.relay));
    EXPECT_FALSE(again.status_changed);
    EXPECT_TRUE(of<event::ServerStatusEv>(again).empty());
  }
}

TEST(ServerControl, AnUnpairNoticeHoldsOnlySignedByTheComputerAndAfterThePairing) {
  const auto desk = crypto::identity_generate();
  const std::string desk_id = crypto::identity_device_id(desk);
  Computers paired;
  paired.rows[desk_id] = {crypto::identity_public_keys(desk), 5000};
  const auto stranger = crypto::identity_generate();
  struct Case {
    const char* what;
    std::string device;
    std::string proof;
    std::int64_t ts;
    bool holds;
  };
  const std::vector<Case> cases{
      {"valid", desk_id, secure::unpair_proof(desk, "ME", 6000), 6000, true},
      {"before the pairing", desk_id, secure::unpair_proof(desk, "ME", 4000), 4000, false},
      {"at the pairing", desk_id, secure::unpair_proof(desk, "ME", 5000), 5000, false},
      {"no time", desk_id, secure::unpair_proof(desk, "ME", 0), 0, false},
      {"unsigned", desk_id, "", 6000, false},
      {"signed by another", desk_id, secure::unpair_proof(stranger, "ME", 6000), 6000, false},
      {"for another device", desk_id, secure::unpair_proof(desk, "OTHER", 6000), 6000, false},
      {"other time signed", desk_id, secure::unpair_proof(desk, "ME", 6000), 6001, false},
      {"not paired", crypto::identity_device_id(stranger),
       secure::unpair_proof(stranger, "ME", 6000), 6000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerControl sc;
    auto out = sc.control(ctl::Unpaired{c.device, c.proof, c.ts}, paired.view(true));
    EXPECT_EQ(out.unpaired, c.holds ? std::optional<std::string>(c.device) : std::nullopt);
    EXPECT_TRUE(out.events.empty());
    EXPECT_FALSE(out.account.has_value());
  }
}

TEST(ServerControl, OtherMessagesOfTheControlConnection) {
  Computers paired;
  paired.rows = {{"DESK", {}}};
  struct Case {
    const char* what;
    core::control::ControlEvent ev;
    bool relay;
    std::vector<std::string> register_with;
    bool account;        // handed to the account owner
    const char* notice;  // the ServerNotice kind told, if any
  };
  const std::vector<Case> cases{
      {"pairing check, paired", ctl::PairingCheck{"DESK"}, true, {"DESK"}, false, nullptr},
      {"pairing check, unknown", ctl::PairingCheck{"ATTIC"}, true, {}, false, nullptr},
      {"pairing check, no service client", ctl::PairingCheck{"DESK"}, false, {}, false, nullptr},
      {"feedback", ctl::Feedback{}, true, {}, false, "feedback"},
      {"sync", ctl::Sync{3}, true, {}, true, nullptr},
      {"key denied", ctl::KeyDenied{}, true, {}, true, nullptr},
      {"key grant", ctl::KeyGrant{}, true, {}, true, nullptr},
      {"signed out", ctl::SignedOut{}, true, {}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerControl sc;
    auto out = sc.control(c.ev, paired.view(c.relay));
    EXPECT_EQ(out.register_with, c.register_with);
    EXPECT_EQ(out.account.has_value(), c.account);
    if (c.account) {
      EXPECT_EQ(out.account->index(), c.ev.index());
    }
    const auto notices = of<event::ServerNotice>(out);
    EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
    if (c.notice && !notices.empty()) {
      EXPECT_EQ(notices[0].kind, c.notice);
    }
    EXPECT_FALSE(out.status_changed);
    EXPECT_FALSE(out.unpaired.has_value());
  }
}

// A lost connection forgets the peer-to-peer addresses and shows the
// service's reason; a new address is checked, kept either way, and resets
// the status.
TEST(ServerControl, ALostConnectionAndANewAddress) {
  ServerControl sc;
  (void)sc.status_set({"", "", true});
  auto lost = sc.control(ctl::Status{"gone away", "offline"}, Computers{}.view(true));
  EXPECT_TRUE(lost.endpoints_forget);
  EXPECT_EQ(sc.status(), (client::ServerStatus{"offline", "gone away", false}));
  ASSERT_EQ(of<event::ServerStatusEv>(lost).size(), 1u);

  struct Case {
    const char* text;
    std::string url;
    bool usable;
    bool refused;
  };
  const std::vector<Case> cases{
      {"", "", false, false},
      {"  \t", "", false, false},
      {" https://relay.example.org \n", "https://relay.example.org", true, false},
      {"not a url", "not a url", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServerControl fresh;
    (void)fresh.status_set({"offline", "gone", true});
    auto change = fresh.url_set(c.text);
    EXPECT_EQ(change.url, c.url);
    EXPECT_EQ(change.usable, c.usable);
    EXPECT_EQ(of<event::ErrorText>(change.out).size(), c.refused ? 1u : 0u);
    EXPECT_EQ(fresh.status(), (client::ServerStatus{"", "", false}));
    EXPECT_TRUE(change.out.status_changed);
    // Told once: a second address leaves the status as it is.
    EXPECT_FALSE(fresh.url_set(c.text).out.status_changed);
  }
  // The first status is told even when it is the empty one.
  ServerControl first;
  EXPECT_EQ(of<event::ServerStatusEv>(first.status_set({})).size(), 1u);
  EXPECT_TRUE(of<event::ServerStatusEv>(first.status_set({})).empty());
}

// A link through the relay proves the account right: a mismatch goes, any
// other problem stays.
TEST(ServerControl, ARelayLinkClearsOnlyAMismatch) {
  struct Case {
    ServerStatus before, after;
  };
  const std::vector<Case> cases{
      {{"account_mismatch", "other account", true}, {"", "", true}},
      {{"account_mismatch", "other account", false}, {"", "", false}},
      {{"sign_in_required", "sign in", true}, {"sign_in_required", "sign in", true}},
      {{"", "", true}, {"", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.problem_code);
    ServerControl sc;
    (void)sc.status_set(c.before);
    auto out = sc.relay_linked();
    EXPECT_EQ(sc.status(), c.after);
    EXPECT_EQ(out.status_changed, !(c.before == c.after));
  }
}

}  // namespace
}  // namespace tamba::core::client
