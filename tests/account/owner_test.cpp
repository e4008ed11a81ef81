// Two devices of one account against the stand-in service, each with its own
// data home: the first creates the sync key, the second waits with a link
// code until the first approves it, link codes that do not fit, the shared
// sync record bringing a computer across, and signing out.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "server/service_fixture.hpp"
#include "support/computer.hpp"
#include "tamba-core/engine/client_account/account_owner.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::core::client_account {
namespace {

using server::testing::run;
using server::testing::Service;
using namespace std::chrono_literals;

constexpr const char* kCode = "424242";  // the stand-in's verification code

using Inbox = std::pair<rt::Sender<AccountResult>, rt::Receiver<AccountResult>>;

// The next result the owner's tasks posted, handled, once it came within
// `limit`; false when none came. The engine takes each as its own message.
bool handle_one(AccountOwner& owner, Inbox& inbox, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (auto r = inbox.second.try_recv()) {
      owner.handle(std::move(*r));
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Device {
  Device(Service& service, rt::Clock* clock, const std::filesystem::path& home, std::string name)
      : store(core::store::store_open(home / "main.db").value()),
        identity(crypto::identity_generate()),
        owner(store, identity,
              server::ServerClient::create(service.base(), "", identity, 1, {},
                                           service.options(clock)),
              std::move(name), inbox.first) {}
  std::string id() const { return crypto::identity_device_id(identity); }
  // Handles results until none has come for a while.
  void settle() {
    while (handle_one(owner, inbox, 500ms)) {
    }
  }
  // Signs in with the stand-in's code and handles what follows.
  void sign_in(std::string_view email) {
    owner.login_verify(std::string(email), kCode);
    settle();
  }
  std::string setting(std::string_view key) {
    return core::store::store_get_setting(store, key).value_or("");
  }
  Inbox inbox = rt::unbounded_channel<AccountResult>();
  core::store::sql::Db store;
  crypto::DeviceIdentity identity;
  AccountOwner owner;
};

class AccountOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::i18n_set_lang(i18n::Lang::en);
    home = std::filesystem::temp_directory_path() /
           ("account-owner-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "one");
    std::filesystem::create_directories(home / "two");
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  Service service;
  rt::ManualClock clock{1'800'000'000'000ULL};
  std::filesystem::path home;
};

TEST_F(AccountOwnerTest, SecondDeviceJoinsByLinkCode) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  auto desk = crypto::identity_generate();
  ASSERT_TRUE(core::store::store_upsert_peer(
      one.store, {crypto::identity_device_id(desk), "desk", 1, crypto::identity_public_keys(desk),
                  5, 0, "127.0.0.1:9"}));

  one.sign_in("a@example.com");
  EXPECT_TRUE(one.owner.status().signed_in);
  EXPECT_EQ(one.owner.status().sync_state, "ready");
  ASSERT_TRUE(one.owner.held_key());
  EXPECT_EQ(one.setting("account_email"), "a@example.com");

  two.sign_in("a@example.com");
  EXPECT_EQ(two.owner.status().sync_state, "waiting");
  const std::string code = two.owner.status().link_code;
  ASSERT_EQ(code.size(), 16u);
  EXPECT_EQ(two.setting("sync_waiting"), "1");
  EXPECT_EQ(two.setting("sync_link").size(), 20u);
  EXPECT_FALSE(two.owner.held_key());

  one.owner.refresh();
  one.settle();
  ASSERT_EQ(one.owner.status().key_requests.size(), 1u);
  EXPECT_EQ(one.owner.status().key_requests[0].id, crypto::identity_device_id(two.identity));
  // Devices carry the names they signed, not the service's.
  for (const auto& d : one.owner.status().devices) {
    if (d.me) {
      EXPECT_EQ(d.name, "laptop");
    }
  }

  for (std::string bad : {code.substr(0, 15), code + "0", code.substr(0, 15) + "U"}) {
    one.owner.approve(bad);
    EXPECT_EQ(one.owner.status().error,
              "A link code is 16 letters and digits. Check it and try again.")
        << bad;
  }
  std::string other = code;
  other[0] = other[0] == '0' ? '1' : '0';
  one.owner.approve(other);
  EXPECT_EQ(one.owner.status().error, "Incorrect link code, or the device's request has expired");
  one.owner.approve(code);
  one.settle();
  EXPECT_EQ(one.owner.status().error, "");
  EXPECT_TRUE(one.owner.status().key_requests.empty());

  two.owner.refresh();
  two.settle();
  EXPECT_EQ(two.owner.status().sync_state, "ready");
  ASSERT_TRUE(two.owner.held_key());
  EXPECT_TRUE(*two.owner.held_key() == *one.owner.held_key());
  EXPECT_EQ(two.setting("sync_waiting"), "");
  EXPECT_EQ(two.setting("sync_link"), "");
  EXPECT_EQ(two.owner.status().link_code, "");
  EXPECT_NE(two.setting("vouchers"), "[]");  // one voucher for the desk computer

  // The first device's computer reaches the second through the sync record.
  one.owner.sync_status_refresh();
  one.settle();
  // The computer is away: its address refuses and the service has no
  // meeting for it.
  service.script({{"method", "POST"},
                  {"path", "/v1/connect"},
                  {"status", 409},
                  {"json", {{"error", "offline"}}}});
  two.owner.sync_status_refresh();
  two.settle();
  auto peers = core::store::store_list_peers(two.store);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].device_id, crypto::identity_device_id(desk));
  EXPECT_EQ(peers[0].kind, 1);
  EXPECT_EQ(peers[0].paired_at_ms, 0);
  EXPECT_EQ(peers[0].last_addr, "127.0.0.1:9");
  // The voucher of the grant joins it; it can't be reached.
  bool joining = false;
  for (int i = 0; i < 200 && !joining; ++i, std::this_thread::sleep_for(25ms))
    for (const auto& r : service.requests())
      joining = joining || (r.at("path").as_string() == "/v1/connect" &&
                            boost::json::parse(r.at("body").as_string()).at("purpose") == "join");
  EXPECT_TRUE(joining);
  for (int i = 0; i < 20 && !two.owner.not_paired().contains(peers[0].device_id); ++i) two.settle();
  ASSERT_TRUE(two.owner.not_paired().contains(peers[0].device_id));
  EXPECT_EQ(two.owner.not_paired().at(peers[0].device_id), "Can't reach this computer");
  EXPECT_NE(two.setting("sync_names").find("laptop"), std::string::npos);

  two.owner.logout();
  two.settle();
  EXPECT_FALSE(two.owner.status().signed_in);
  EXPECT_EQ(two.setting("sync_key"), "");
  EXPECT_EQ(two.setting("account_id"), "");
  EXPECT_EQ(two.setting("account_email"), "");
}

TEST_F(AccountOwnerTest, GrantWithAnotherLinkSecretIsIgnored) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  one.sign_in("b@example.com");
  two.sign_in("b@example.com");
  ASSERT_EQ(two.owner.status().sync_state, "waiting");
  // A grant sealed for the second device, but around a link secret it never showed.
  proto::v1::SyncGrant grant;
  grant.sync_key = proto::Bytes::copy(one.owner.held_key()->span());
  grant.link_secret = proto::Bytes::copy(account::link_secret_new());
  auto sealed =
      account::sync_grant_seal(one.identity, crypto::identity_public_keys(two.identity), grant);
  ASSERT_TRUE(sealed.ok());
  AccountResult r;
  r.kind = AccountResultKind::key_grants;
  r.grants.push_back({crypto::identity_device_id(one.identity), *sealed});
  two.owner.handle(r);
  EXPECT_EQ(two.owner.status().sync_state, "waiting");
  EXPECT_FALSE(two.owner.held_key());
  EXPECT_EQ(two.owner.status().error,
            "An approval that couldn't be verified was ignored. On a signed-in device, enter this "
            "device's link "
            "code again.");
}

TEST_F(AccountOwnerTest, WrongCodeAndRemoteSignOut) {
  Device one(service, &clock, home / "one", "laptop");
  one.owner.login_verify("c@example.com", "000000");
  one.settle();
  EXPECT_FALSE(one.owner.status().signed_in);
  EXPECT_EQ(one.owner.status().error_code, "wrong_code");
  EXPECT_EQ(one.owner.status().error,
            "wrong code");  // the service's own words, in the language of the moment
  EXPECT_EQ(one.owner.published().back().done, "sign_in");

  one.sign_in("c@example.com");
  ASSERT_TRUE(one.owner.held_key());
  // The service forgets the sign-in: the key stays, the account goes.
  AccountResult r;
  r.kind = AccountResultKind::account_record;
  one.owner.handle(r);
  EXPECT_FALSE(one.owner.status().signed_in);
  EXPECT_TRUE(one.owner.held_key());
  EXPECT_EQ(one.setting("account_email"), "");
}

}  // namespace
}  // namespace tamba::core::client_account

namespace tamba::core::client_account {
namespace {

namespace json = boost::json;

// Joining a computer of the account by voucher: the computer's known
// address first, then a meeting on the service's relay; the computer's
// row is stored and the voucher used up, or the entry says it can't be
// reached.
TEST_F(AccountOwnerTest, JoinsAComputerWithAVoucher) {
  struct Case {
    std::vector<std::string> computer;
    bool direct = false;     // its address is known
    bool connect_ok = true;  // the service names a meeting
    bool joined = true;
  };
  const std::vector<Case> cases{
      {{"--result", "1"}, true, true, true},
      {{"--result", "1"}, false, true, true},
      {{"--result", "2"}, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::filesystem::create_directories(home / std::to_string(++n));
    Device two(service, &clock, home / std::to_string(n), "phone");
    tamba::testing::StandInComputer computer(c.computer);
    const crypto::PeerKeys keys{*computer.key().ed25519, computer.key().x25519};
    const std::string id = crypto::key_fingerprint_of(keys);
    const std::string addr = c.direct ? computer.addr().to_string() : "";
    ASSERT_TRUE(core::store::store_upsert_peer(two.store, {id, "desk", 1, keys, 0, 0, addr}));
    json::object bring, computers;
    computers[id] = computer.addr().port;
    bring["computers"] = std::move(computers);
    service.config(std::move(bring));
    if (!c.connect_ok)
      service.script({{"method", "POST"},
                      {"path", "/v1/connect"},
                      {"status", 409},
                      {"json", {{"error", "offline"}}}});

    EXPECT_FALSE(two.owner.connect_sync(id));  // no voucher yet
    auto issuer = crypto::identity_generate();
    auto voucher = account::sync_voucher_make(
        issuer, id, crypto::identity_public_keys(two.identity), "Phone", 1'800'000'000'000);
    const std::vector<std::string> held{
        crypto::base64_encode(proto::encode(voucher), crypto::Base64::standard_padded)};
    ASSERT_TRUE(core::store::store_set_setting(two.store, "vouchers",
                                               service_records::string_list_to_json(held)));
    ASSERT_TRUE(two.owner.connect_sync(id));
    two.settle();
    EXPECT_EQ(computer.until("VOUCHER"),
              "VOUCHER computer=" + id + " issuer=" + crypto::identity_device_id(issuer));

    auto peers = core::store::store_list_peers(two.store);
    ASSERT_EQ(peers.size(), 1u);
    if (c.joined) {
      EXPECT_NE(peers[0].paired_at_ms, 0);
      EXPECT_EQ(peers[0].name, "Stand-in computer");
      EXPECT_EQ(two.setting("vouchers"), "[]");
      EXPECT_FALSE(two.owner.not_paired().contains(id));
    } else {
      EXPECT_EQ(peers[0].paired_at_ms, 0);
      EXPECT_NE(two.setting("vouchers"), "[]");
      ASSERT_TRUE(two.owner.not_paired().contains(id));
      EXPECT_EQ(two.owner.not_paired().at(id), "Can't reach this computer");
    }
    bool asked = false;
    for (const auto& r : service.requests())
      if (r.at("path").as_string() == "/v1/connect") {
        asked = true;
        EXPECT_EQ(json::parse(r.at("body").as_string()),
                  json::parse(R"({"peer_id":")" + id + R"(","purpose":"join"})"));
      }
    EXPECT_EQ(asked, !c.direct || !c.joined);
    service.admin("POST", "/__reset");
  }
}

// Computers that the sync data brings: the one this device holds a voucher
// for is joined at once, the other waits for a pairing here; both are news
// for the link table, once.
TEST_F(AccountOwnerTest, ComputersOfTheSyncDataAreJoinedByVoucherOrMarkedNotPaired) {
  Device two(service, &clock, home / "two", "phone");
  tamba::testing::StandInComputer held({"--result", "1"});
  auto other = crypto::identity_public_keys(crypto::identity_generate());
  const crypto::PeerKeys held_keys{*held.key().ed25519, held.key().x25519};
  auto sync_entry = [](const crypto::PeerKeys& keys, std::string addr) {
    service_records::SyncComputer c;
    c.device_id = crypto::key_fingerprint_of(keys);
    c.name = "desk";
    c.kind = 1;
    c.ed25519 = crypto::base64_encode(keys.ed25519, crypto::Base64::url_unpadded);
    c.x25519 = crypto::base64_encode(keys.x25519, crypto::Base64::url_unpadded);
    c.last_addr = std::move(addr);
    c.added_ms = 1;
    return c;
  };
  AccountResult r;
  r.kind = AccountResultKind::sync_data;
  r.sync.computers = {sync_entry(held_keys, held.addr().to_string()), sync_entry(other, "")};
  const std::string held_id = r.sync.computers[0].device_id;
  const std::string other_id = r.sync.computers[1].device_id;
  auto voucher = account::sync_voucher_make(crypto::identity_generate(), held_id,
                                            crypto::identity_public_keys(two.identity), "Phone",
                                            1'800'000'000'000);
  ASSERT_TRUE(core::store::store_set_setting(
      two.store, "vouchers",
      service_records::string_list_to_json(
          {crypto::base64_encode(proto::encode(voucher), crypto::Base64::standard_padded)})));

  EXPECT_FALSE(two.owner.take_peers_changed());
  two.owner.handle(std::move(r));
  EXPECT_TRUE(two.owner.take_peers_changed());
  EXPECT_FALSE(two.owner.take_peers_changed());
  EXPECT_EQ(two.owner.not_paired().count(held_id), 0u);
  EXPECT_EQ(two.owner.not_paired().at(other_id), "Pair with this computer once to use it");
  EXPECT_EQ(core::store::store_list_peers(two.store).size(), 2u);

  EXPECT_NE(held.until("VOUCHER"), "");
  two.settle();
  EXPECT_TRUE(two.owner.take_peers_changed());  // the joined computer
  EXPECT_EQ(two.setting("vouchers"), "[]");
  for (const auto& p : core::store::store_list_peers(two.store))
    EXPECT_EQ(p.paired_at_ms != 0, p.device_id == held_id) << p.device_id;
}

// A new start reads what the last run kept: the e-mail and the sync state,
// and while waiting the same link code.
TEST_F(AccountOwnerTest, ANewStartKeepsTheSignedInAccountAndItsSyncState) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  one.sign_in("a@example.com");
  two.sign_in("a@example.com");
  ASSERT_EQ(two.owner.status().sync_state, "waiting");

  struct Row {
    Device* device;
    const char* state;
    std::string code;
  };
  for (const Row& r :
       {Row{&one, "ready", ""}, Row{&two, "waiting", two.owner.status().link_code}}) {
    SCOPED_TRACE(r.state);
    AccountOwner again(r.device->store, r.device->identity, nullptr, "again", {});
    EXPECT_EQ(again.status().email, "a@example.com");
    EXPECT_TRUE(again.status().signed_in);
    EXPECT_EQ(again.status().sync_state, r.state);
    EXPECT_EQ(again.status().link_code, r.code);
  }
  ASSERT_TRUE(core::store::store_set_setting(two.store, "account_email", "").ok());
  AccountOwner signed_out(two.store, two.identity, nullptr, "again", {});
  EXPECT_FALSE(signed_out.status().signed_in);
  EXPECT_EQ(signed_out.status().sync_state, "");
}

}  // namespace
}  // namespace tamba::core::client_account

namespace tamba::core::client_account {
namespace {

namespace json = boost::json;

// The bodies of the calls made to one path, in order.
std::vector<json::value> bodies(Service& service, std::string_view method, std::string_view path) {
  std::vector<json::value> out;
  for (const auto& r : service.requests())
    if (r.at("method").as_string() == method && r.at("path").as_string() == path)
      out.push_back(json::parse(r.at("body").as_string()));
  return out;
}

std::string auth_of(const Device& d) {
  return crypto::base64_encode(account::sync_auth_derive(*d.owner.held_key()),
                               crypto::Base64::standard_padded);
}

// Registration by a code: the e-mail check finds no account, the code is
// asked for with the purpose word, and the code creates the account on
// this first device.
TEST_F(AccountOwnerTest, RegistrationByCode) {
  Device one(service, &clock, home / "one", "laptop");
  one.owner.check("r@example.com");
  one.settle();
  EXPECT_EQ(one.owner.published().back().done, "check");
  EXPECT_EQ(one.owner.status().check_email, "r@example.com");
  EXPECT_FALSE(one.owner.status().check_exists);

  for (const char* word : {"whatever", "reset", "register"})
    one.owner.send_code("r@example.com", word);
  one.settle();
  auto asked = bodies(service, "POST", "/v1/auth/email/start");
  ASSERT_EQ(asked.size(), 3u);
  // Tasks run side by side: the purposes in any order.
  std::multiset<std::string> purposes;
  for (const auto& b : asked) purposes.insert(std::string(b.at("purpose").as_string()));
  EXPECT_EQ(purposes, (std::multiset<std::string>{"register", "reset", "sign_in"}));
  EXPECT_EQ(one.owner.status().code_sent_to, "r@example.com");
  EXPECT_FALSE(one.owner.status().busy);

  one.owner.verify_set_password("r@example.com", kCode, "first-pass-1");
  one.settle();
  EXPECT_TRUE(one.owner.status().signed_in);
  EXPECT_TRUE(one.owner.status().has_password);
  EXPECT_EQ(one.owner.status().sync_state, "ready");
  EXPECT_EQ(one.owner.status().code_sent_to, "");
  EXPECT_EQ(one.owner.status().check_email, "");
  EXPECT_EQ(
      bodies(service, "POST", "/v1/auth/email/verify").back(),
      json::parse(R"({"email":"r@example.com","code":"424242","new_password":"first-pass-1"})"));
  EXPECT_EQ(one.setting("account_id"), "acct-1");

  one.owner.check("r@example.com");
  one.settle();
  EXPECT_TRUE(one.owner.status().check_exists);
  EXPECT_TRUE(one.owner.status().check_has_password);
}

// Password sign-in on a second device, a wrong and a right password change,
// and the new password signing in again.
TEST_F(AccountOwnerTest, PasswordSignInAndChange) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  one.owner.verify_set_password("p@example.com", kCode, "first-pass-1");
  one.settle();
  ASSERT_TRUE(one.owner.status().signed_in);

  two.owner.sign_in_password("p@example.com", "not-the-one");
  two.settle();
  EXPECT_FALSE(two.owner.status().signed_in);
  EXPECT_EQ(two.owner.status().error_code, "wrong_password");
  EXPECT_EQ(two.owner.status().error, "wrong password");
  EXPECT_EQ(two.owner.published().back().done, "sign_in");
  two.owner.sign_in_password("p@example.com", "first-pass-1");
  two.settle();
  EXPECT_TRUE(two.owner.status().signed_in);
  EXPECT_TRUE(two.owner.status().has_password);
  EXPECT_EQ(two.owner.status().sync_state, "waiting");
  EXPECT_EQ(two.setting("account_email"), "p@example.com");
  EXPECT_EQ(bodies(service, "POST", "/v1/auth/password").back(),
            json::parse(R"({"email":"p@example.com","password":"first-pass-1"})"));

  one.owner.change_password("not-the-one", "second-pass-2");
  one.settle();
  EXPECT_EQ(one.owner.status().error_code, "wrong_password");
  EXPECT_EQ(one.owner.published().back().done, "password");
  one.owner.change_password("first-pass-1", "second-pass-2");
  one.settle();
  EXPECT_EQ(one.owner.published().back().done, "password");
  EXPECT_EQ(one.owner.status().error_code, "");
  EXPECT_FALSE(one.owner.status().busy);
  EXPECT_TRUE(one.owner.status().has_password);
  EXPECT_EQ(bodies(service, "POST", "/v1/account/password").back(),
            json::parse(R"({"current":"first-pass-1","new_password":"second-pass-2"})"));

  two.owner.logout();
  two.settle();
  two.owner.sign_in_password("p@example.com", "first-pass-1");
  two.settle();
  EXPECT_FALSE(two.owner.status().signed_in);
  two.owner.sign_in_password("p@example.com", "second-pass-2");
  two.settle();
  EXPECT_TRUE(two.owner.status().signed_in);
}

// An older service without the e-mail check answers 405: "unsupported",
// with the text that sends the user to a code.
TEST_F(AccountOwnerTest, CheckAnswered405IsUnsupported) {
  Device one(service, &clock, home / "one", "laptop");
  service.script({{"method", "POST"},
                  {"path", "/v1/auth/check"},
                  {"status", 405},
                  {"text", "405: Method Not Allowed"}});
  one.owner.check("o@example.com");
  one.settle();
  const auto& shown = one.owner.published().back();
  EXPECT_EQ(shown.done, "check");
  EXPECT_EQ(shown.error_code, "unsupported");
  EXPECT_EQ(shown.error,
            "This relay server doesn't support passwords yet. Sign in with an email code.");
  EXPECT_FALSE(shown.busy);
}

// Deleting the account forgets it with the sync key; the key holder proves
// itself with the sync authorisation value, a device without the key sends
// none, and a refusal keeps everything.
TEST_F(AccountOwnerTest, DeleteAccount) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  one.sign_in("d@example.com");
  ASSERT_TRUE(one.owner.held_key());
  const std::string auth = auth_of(one);
  ASSERT_FALSE(bodies(service, "PUT", "/v1/sync").empty());  // the record holds the value

  // Not signed in on the service: refused, nothing forgotten.
  service.script({{"method", "DELETE"},
                  {"path", "/v1/account"},
                  {"status", 403},
                  {"json", {{"error", "sign_in_required"}, {"message", ""}}}});
  one.owner.delete_account();
  one.settle();
  EXPECT_EQ(one.owner.published().back().done, "delete");
  EXPECT_EQ(one.owner.status().error_code, "sign_in_required");
  EXPECT_EQ(one.owner.status().error, "Sign in to use the official relay");
  EXPECT_TRUE(one.owner.status().signed_in);
  EXPECT_TRUE(one.owner.held_key());

  one.owner.delete_account();
  one.settle();
  EXPECT_EQ(bodies(service, "DELETE", "/v1/account").back(), json::value({{"auth", auth}}));
  EXPECT_EQ(one.owner.published().back().done, "delete");
  EXPECT_EQ(one.owner.status().error_code, "");
  EXPECT_FALSE(one.owner.status().signed_in);
  for (const char* key : {"sync_key", "account_id", "account_email", "sync_name"})
    EXPECT_EQ(one.setting(key), "") << key;

  // A device without the key (its account's first device made it).
  std::filesystem::create_directories(home / "three");
  Device first(service, &clock, home / "three", "desk");
  first.sign_in("e@example.com");
  two.sign_in("e@example.com");
  ASSERT_EQ(two.owner.status().sync_state, "waiting");
  two.owner.delete_account();
  two.settle();
  EXPECT_EQ(bodies(service, "DELETE", "/v1/account").back(), json::parse(R"({"auth":null})"));
  EXPECT_FALSE(two.owner.status().signed_in);
  EXPECT_EQ(two.setting("sync_link"), "");
  EXPECT_EQ(two.setting("sync_waiting"), "");
}

// Removing a device: the key holder proves itself and gets the account's
// list back without it; a device without the key calls nothing; a refusal
// is shown as a message.
TEST_F(AccountOwnerTest, RemoveDevice) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  one.sign_in("m@example.com");
  two.sign_in("m@example.com");
  one.owner.refresh();
  one.settle();
  ASSERT_EQ(one.owner.status().devices.size(), 2u);

  two.owner.remove_device(one.id());
  EXPECT_EQ(two.owner.status().error,
            "This device doesn't have the sync key yet, so it can't remove other devices.");
  EXPECT_FALSE(two.owner.status().busy);
  two.settle();
  const std::string path_one = "/v1/account/devices/" + one.id() + "/remove";
  EXPECT_TRUE(bodies(service, "POST", path_one).empty());

  one.owner.remove_device(two.id());
  one.settle();
  EXPECT_EQ(bodies(service, "POST", "/v1/account/devices/" + two.id() + "/remove").back(),
            json::value({{"auth", auth_of(one)}}));
  EXPECT_EQ(one.owner.status().error, "");
  EXPECT_FALSE(one.owner.status().busy);
  ASSERT_EQ(one.owner.status().devices.size(), 1u);
  EXPECT_EQ(one.owner.status().devices[0].id, one.id());

  one.owner.remove_device("NOSUCHDEVICE");
  EXPECT_TRUE(one.owner.status().busy);
  one.settle();
  EXPECT_EQ(one.owner.status().error, "Couldn't remove it: no such device");
  EXPECT_FALSE(one.owner.status().busy);
}

// Logging out with the service out of reach still signs the device out.
TEST_F(AccountOwnerTest, LogoutWhileTheServiceIsUnreachable) {
  Device one(service, &clock, home / "one", "laptop");
  one.sign_in("u@example.com");
  ASSERT_TRUE(one.owner.held_key());
  AccountOwner away(one.store, one.identity,
                    server::ServerClient::create("https://127.0.0.1:1", "", one.identity, 1, {},
                                                 service.options(&clock)),
                    "laptop", one.inbox.first);
  ASSERT_TRUE(away.status().signed_in);
  away.logout();
  ASSERT_TRUE(handle_one(away, one.inbox, 15s));
  EXPECT_FALSE(away.status().signed_in);
  EXPECT_EQ(away.published().back().sync_state, "");
  for (const char* key : {"sync_key", "account_id", "account_email"})
    EXPECT_EQ(one.setting(key), "") << key;
}

// Declining a key request: it goes from the list, the service hears "no"
// for it (no sealed grant), and the waiting device gets no key.
TEST_F(AccountOwnerTest, DeclineAKeyRequest) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  one.sign_in("k@example.com");
  two.sign_in("k@example.com");
  one.owner.refresh();
  one.settle();
  ASSERT_EQ(one.owner.status().key_requests.size(), 1u);

  const auto before = one.owner.published().size();
  one.owner.decline("NOTPENDING");
  EXPECT_EQ(one.owner.published().size(), before);
  EXPECT_TRUE(bodies(service, "POST", "/v1/sync/key-grant").empty());

  one.owner.decline(two.id());
  EXPECT_TRUE(one.owner.status().key_requests.empty());
  one.settle();
  auto sent = bodies(service, "POST", "/v1/sync/key-grant");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("device_id"), json::value(two.id()));
  EXPECT_TRUE(sent[0].at("sealed").is_null());
  EXPECT_EQ(sent[0].at("auth"), json::value(auth_of(one)));

  one.owner.refresh();
  one.settle();
  EXPECT_TRUE(one.owner.status().key_requests.empty());
  two.owner.refresh();
  two.settle();
  EXPECT_EQ(two.owner.status().sync_state, "waiting");
  EXPECT_FALSE(two.owner.held_key());
}

// The control connection's steps, applied by the owner as they come: the
// grant makes the waiting device ready without a refresh of its own, and
// a removal is kept for the next sync.
TEST_F(AccountOwnerTest, ControlStepsApplyWithoutARefresh) {
  Device one(service, &clock, home / "one", "laptop"), two(service, &clock, home / "two", "phone");
  one.sign_in("a@example.com");
  two.sign_in("a@example.com");
  ASSERT_EQ(two.owner.status().sync_state, "waiting");
  one.owner.refresh();
  one.settle();
  one.owner.approve(two.owner.status().link_code);
  one.settle();

  two.owner.control_step(control::KeyGrant{});
  two.settle();
  EXPECT_EQ(two.owner.status().sync_state, "ready");
  ASSERT_TRUE(two.owner.held_key());
  EXPECT_TRUE(*two.owner.held_key() == *one.owner.held_key());

  one.owner.control_step(control::KeyDenied{});
  EXPECT_EQ(one.owner.status().sync_state, "denied");

  one.owner.sync_removed_save("DESKID");
  one.settle();
  EXPECT_NE(one.setting("sync_removed").find("DESKID"), std::string::npos);

  two.owner.control_step(control::SignedOut{});
  EXPECT_EQ(two.owner.status().sync_state, "");
  EXPECT_FALSE(two.owner.status().signed_in);
}

}  // namespace
}  // namespace tamba::core::client_account
