// The sync record exchange against the stand-in service: two devices of one
// account merging their views both ways, the version check with its four
// attempts, the write skipped for an unchanged record, and failures.
#include <gtest/gtest.h>

#include "server/service_fixture.hpp"
#include "tamba-core/engine/client_account/account_tasks.hpp"
#include "tamba-core/service/account/sync_crypto.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::client_account {
namespace {

using server::testing::run;
using server::testing::Service;
namespace json = boost::json;

// Runs sync exchanges against a local service and checks both what each exchange posts and which
// requests it made. The fixture holds one service, one clock and one sync key, so the devices of a
// test share an account and a later exchange merges with what an earlier one wrote. Conflicts and
// failures come from replies scripted into the service before the exchange runs.
constexpr std::uint64_t kNowMs = 1'800'000'000'000ULL;

// Fills all 32 bytes with one value, so different fills give different keys: 7 is the account's
// key, while 8 and 9 serve as keys that must not open its record.
crypto::Secret32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return crypto::Secret32(bytes);
}

// Only the id, name and add time vary; the other fields are fixed, so whole entries can be
// compared for equality.
service_records::SyncComputer computer(std::string id, std::string name, std::int64_t added_ms) {
  return {std::move(id),        std::move(name), 1,       std::string(43, 'A'),
          std::string(43, 'B'), "10.0.0.2:7",    added_ms};
}

class SyncExchangeTest : public ::testing::Test {
 protected:
  // The failure test matches English message text, so the language must be set before any
  // exchange.
  void SetUp() override { i18n::i18n_set_lang(i18n::Lang::en); }
  // Every call generates a new identity, so two clients are two devices even though the fixture
  // gives them the same key. The client is given a pointer to the fixture's clock, so it must not
  // outlive the fixture.
  Client device() {
    return server::ServerClient::create(service.base(), "", crypto::identity_generate(), 1, {},
                                        service.options(&clock));
  }
  // Runs one exchange; every result it posted.
  std::vector<AccountResult> exchange(const Client& c, service_records::SyncData local) {
    auto [tx, rx] = rt::unbounded_channel<AccountResult>();
    run(server_sync_blob_exchange(c, key, std::move(local), std::move(tx)));
    // Results are collected without waiting once run() has returned, so an exchange that posted
    // nothing yields an empty vector.
    std::vector<AccountResult> out;
    while (auto r = rx.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Keeps only requests to the sync path, in order, so other traffic of the client does not
  // disturb the exact comparisons.
  std::vector<std::string> sync_calls() {
    std::vector<std::string> out;
    for (auto& c : service.calls())
      if (c.ends_with("/v1/sync")) out.push_back(c);
    return out;
  }
  Service service;
  rt::ManualClock clock{kNowMs};
  crypto::Secret32 key = key_of(7);
};

TEST_F(SyncExchangeTest, TwoDevicesMergeBothWays) {
  auto first = device(), second = device();
  service_records::SyncData a{{computer("C1", "desk", 100)}, {}, {}};
  service_records::SyncData b{{computer("C2", "lab", 200)}, {{"C9", 50}}, {}};
  auto r1 = exchange(first, a);
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].kind, AccountResultKind::sync_data);
  auto r2 = exchange(second, b);
  ASSERT_EQ(r2.size(), 1u);
  ASSERT_EQ(r2[0].kind, AccountResultKind::sync_data);
  // The entry already in the record comes first and the device's own is appended, so the order is
  // C1, C2.
  EXPECT_EQ(r2[0].sync.computers,
            (std::vector{computer("C1", "desk", 100), computer("C2", "lab", 200)}));
  // The first device now learns the second's computer; nothing of its own
  // is new, and the record it reads already holds it: no write.
  auto r3 = exchange(first, a);
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(r3[0].sync, r2[0].sync);
  EXPECT_EQ(sync_calls(), (std::vector<std::string>{"GET /v1/sync", "PUT /v1/sync", "GET /v1/sync",
                                                    "PUT /v1/sync", "GET /v1/sync"}));
  // What the service holds is sealed: it opens only with the sync key.
  auto held = service.requests();
  // The last request is the third exchange's GET, so the last PUT, sent by the second device, is
  // one before it.
  auto put = json::parse(held[held.size() - 2].at("body").as_string());
  // The write carries the version that was read: the first device wrote with 0, the second then
  // read 1 and sends 1 back.
  EXPECT_EQ(put.at("version").as_int64(), 1);
  auto blob = crypto::base64_decode(put.at("blob").as_string(), crypto::Base64::standard_padded);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(account::sync_blob_decrypt(key, *blob).ok());
  EXPECT_FALSE(account::sync_blob_decrypt(key_of(8), *blob).ok());
  // The auth value depends on the key alone, so the test can derive it again and compare.
  EXPECT_EQ(put.at("auth").as_string(),
            crypto::base64_encode(account::sync_auth_derive(key), crypto::Base64::standard_padded));
}

TEST_F(SyncExchangeTest, EmptyReplyStillWritesVersionZero) {
  auto c = device();
  auto results = exchange(c, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].kind, AccountResultKind::sync_data);
  auto requests = service.requests();
  auto put = json::parse(requests.back().at("body").as_string());
  EXPECT_EQ(requests.back().at("method").as_string(), "PUT");
  // With no record to read, the exchange writes even though it has nothing to add, and names
  // version 0.
  EXPECT_EQ(put.at("version").as_int64(), 0);
  std::vector<std::string> keys;
  for (const auto& m : put.as_object()) keys.emplace_back(m.key());
  // Boost.JSON keeps the members in the order they were sent, so this checks their order as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "blob", "auth"}));
}

TEST_F(SyncExchangeTest, FourConflictsReportNothing) {
  service.script({{"method", "PUT"},
                  {"path", "/v1/sync"},
                  {"status", 409},
                  {"json", {{"error", "conflict"}}},
                  {"times", 0}});
  auto c = device();
  // Every attempt reads again before it writes, so four refused writes make eight calls. After the
  // last one the exchange ends without posting even a message.
  EXPECT_TRUE(exchange(c, {{computer("C1", "desk", 1)}, {}, {}}).empty());
  EXPECT_EQ(sync_calls(), (std::vector<std::string>{"GET /v1/sync", "PUT /v1/sync", "GET /v1/sync",
                                                    "PUT /v1/sync", "GET /v1/sync", "PUT /v1/sync",
                                                    "GET /v1/sync", "PUT /v1/sync"}));
}

TEST_F(SyncExchangeTest, FailuresBecomeOneMessageWithoutAWrite) {
  struct Case {
    // The expected calls show how far each case gets. In the first the read works and the write
    // fails; the other three stop at the read, on bad base64, on a blob sealed with another key
    // and on a 503 that is not JSON. A write there would replace a record the device could not
    // read.
    const char* method;
    json::object reply;
    std::vector<std::string> calls;
  } cases[] = {
      {"PUT",
       {{"status", 500}, {"json", {{"message", "disk full"}}}},
       {"GET /v1/sync", "PUT /v1/sync"}},
      {"GET",
       {{"status", 200}, {"json", {{"version", 3}, {"blob", "not base64!"}}}},
       {"GET /v1/sync"}},
      {"GET",
       {{"status", 200},
        {"json",
         {{"version", 3},
          {"blob", crypto::base64_encode(account::sync_blob_encrypt(key_of(9), {}),
                                         crypto::Base64::standard_padded)}}}},
       {"GET /v1/sync"}},
      {"GET", {{"status", 503}, {"text", "<html>down</html>"}}, {"GET /v1/sync"}},
  };
  for (auto& tc : cases) {
    // Clears the previous case's calls and scripted reply, since the call list is compared whole.
    service.admin("POST", "/__reset");
    // A copy, so that the failure output below prints the case's reply without the added method
    // and path.
    auto entry = tc.reply;
    entry["method"] = tc.method;
    entry["path"] = "/v1/sync";
    service.script(entry);
    auto results = exchange(device(), {{computer("C1", "desk", 1)}, {}, {}});
    ASSERT_EQ(results.size(), 1u) << json::serialize(tc.reply);
    EXPECT_EQ(results[0].kind, AccountResultKind::message);
    // Only the common prefix is checked, because the rest of the text depends on the cause.
    EXPECT_TRUE(results[0].message.starts_with("Sync failed: ")) << results[0].message;
    EXPECT_EQ(sync_calls(), tc.calls) << json::serialize(tc.reply);
  }
}

}  // namespace
}  // namespace tamba::core::client_account
