// The rendezvous HTTP client against the stand-in service: the registration
// and token dance, the five-minute margin, 401 handling, headers, service
// errors, connection reuse and the link announcement.
#include <gtest/gtest.h>

#include "server/service_fixture.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::server {
namespace {

using testing::run;
using testing::Service;
namespace json = boost::json;

class ServerClientTest : public ::testing::Test {
 protected:
  // The process starts in Chinese; these tests read the English header.
  void SetUp() override { i18n::i18n_set_lang(i18n::Lang::en); }
  std::shared_ptr<ServerClient> client(std::string_view access = "", std::string base = "") {
    DeviceDescription d{"remote", "Debian 12", "", "community", true};
    return ServerClient::create(base.empty() ? service.base() : base, access,
                                crypto::identity_generate(), 1, d, service.options(&clock));
  }
  // The ordinary authorised call of these tests: it makes the client fetch a token first if it
  // holds none.
  ServerResult<json::value> pairing(ServerClient& c) {
    return run(c.call("POST", "/v1/pairings", json::value(json::object{{"peer_id", "P"}})));
  }
  Service service;
  // Milliseconds, while the service's times are in seconds: this start reads as 1'800'000'000 in
  // the checks below.
  rt::ManualClock clock{1'800'000'000'000ULL};
};

// Keeps the order in which the keys were sent, since a json::object preserves insertion order; the
// comparisons therefore pin the order as well as the names.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

TEST_F(ServerClientTest, RegistersOnceThenReusesTheToken) {
  // The extra slashes must vanish, or the recorded paths would not match.
  auto c = client("", service.base() + "//");
  auto first = pairing(*c);
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_TRUE(first->at("active").as_bool());
  ASSERT_TRUE(pairing(*c).ok());
  // The first token request fails because the device is unknown, so the client registers and asks
  // again. The second pairing adds a single call, as the token is reused.
  EXPECT_EQ(service.calls(),
            (std::vector<std::string>{"POST /v1/token", "POST /v1/register", "POST /v1/token",
                                      "POST /v1/pairings", "POST /v1/pairings"}));
  auto requests = service.requests();
  auto token_body = json::parse(requests[0].at("body").as_string());
  EXPECT_EQ(keys_of(token_body),
            (std::vector<std::string>{"device_id", "ts", "sig", "mode", "os_version", "app_version",
                                      "edition", "test"}));
  // The signed time is the clock's milliseconds divided by 1000.
  EXPECT_EQ(token_body.at("ts").as_int64(), 1'800'000'000);
  EXPECT_EQ(token_body.at("app_version").as_string(), "1.1.27");
  auto reg_body = json::parse(requests[1].at("body").as_string());
  EXPECT_EQ(keys_of(reg_body),
            (std::vector<std::string>{"ed25519", "x25519", "binding_sig", "kind", "platform",
                                      "mode", "os_version", "app_version", "edition", "test"}));
  EXPECT_EQ(reg_body.at("kind").as_int64(), 2);
  EXPECT_EQ(reg_body.at("platform").as_string(), "linux");
  // Entry 3 is the first pairing, the first call here that can carry the new token.
  const auto& h = requests[3].at("headers").as_object();
  EXPECT_EQ(h.at("authorization").as_string(), "Bearer tok-1");
  EXPECT_EQ(h.at("accept-language").as_string(), "en");
  EXPECT_EQ(h.at("content-type").as_string(), "application/json");
  EXPECT_FALSE(h.contains("x-quorlet-access"));
}

TEST_F(ServerClientTest, NotFoundOnTheSecondTokenIsAnError) {
  // Scripted twice, so the request after the registration fails as well. The client then gives up:
  // there is no second registration and no third token request, and the slot stays empty.
  service.script({{"method", "POST"},
                  {"path", "/v1/token"},
                  {"status", 404},
                  {"json", {{"error", "not_found"}}},
                  {"times", 2}});
  auto c = client();
  auto token = run(c->ensure_token());
  ASSERT_FALSE(token.ok());
  ASSERT_NE(token.error().service(), nullptr);
  EXPECT_EQ(token.error().service()->status, 404);
  EXPECT_EQ(service.calls(),
            (std::vector<std::string>{"POST /v1/token", "POST /v1/register", "POST /v1/token"}));
  EXPECT_FALSE(c->token_slot());
}

TEST_F(ServerClientTest, TokenMarginOfFiveMinutes) {
  // One second more than the margin, so a single step of the clock separates reuse from renewal.
  service.config({{"token_ttl", 301}});
  auto c = client();
  auto t1 = run(c->ensure_token());
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(c->token_slot()->second, 1'800'000'000 + 301);
  EXPECT_EQ(*run(c->ensure_token()), *t1);  // 301 s left: reused
  clock.advance(std::chrono::seconds(1));   // 300 s left: renewed
  auto t2 = run(c->ensure_token());
  ASSERT_TRUE(t2.ok());
  EXPECT_NE(*t2, *t1);
  service.config({{"omit_expires", true}});
  // The renewed token ran until 1'800'000'302 and the clock now stands at 1'800'000'601, so
  // another is fetched. Its reply names no expiry, and the client assumes one hour.
  clock.advance(std::chrono::seconds(600));
  ASSERT_TRUE(run(c->ensure_token()).ok());
  EXPECT_EQ(c->token_slot()->second, 1'800'000'601 + 3600);
}

TEST_F(ServerClientTest, TokenReplyWithoutToken) {
  auto c = client();
  ASSERT_TRUE(run(c->ensure_token()).ok());
  auto held = c->token_slot();
  // Moves past the held token's life, so that ensure_token has to ask the service again.
  clock.advance(std::chrono::hours(2));
  // An expiry without a token is a failure, and neither half of the slot may change: the 5 is not
  // taken over and the old entry is kept.
  service.script({{"method", "POST"}, {"path", "/v1/token"}, {"json", {{"expires_at", 5}}}});
  auto t = run(c->ensure_token());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().describe(), "no token");
  EXPECT_EQ(c->token_slot(), held);
}

TEST_F(ServerClientTest, UnauthorizedClearsOnlyTheTokenThatFailed) {
  auto c = client();
  ASSERT_TRUE(pairing(*c).ok());
  // Kept as a copy, to tell an untouched slot from one that was cleared or refilled.
  auto held = c->token_slot();
  ASSERT_TRUE(held);
  // A stale token from another task fails: the fresh one in the slot stays.
  auto stale =
      run(c->exchange("POST", "/v1/pairings", json::value(json::object{}), std::string("tok-old")));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().service()->code, "unauthorized");
  EXPECT_EQ(c->token_slot(), held);
  // Without a token a 401 leaves the slot alone.
  service.script({{"method", "POST"},
                  {"path", "/v1/auth/check"},
                  {"status", 401},
                  {"json", {{"error", "unauthorized"}}}});
  ASSERT_FALSE(run(c->post_json("/v1/auth/check", json::object{}, std::nullopt)).ok());
  EXPECT_EQ(c->token_slot(), held);
  // The held token refused: the slot empties and the call is not repeated.
  service.script({{"method", "POST"},
                  {"path", "/v1/pairings"},
                  {"status", 401},
                  {"json", {{"error", "unauthorized"}}}});
  // One more call and no other: a 401 leads neither to a repeat nor to a new token within the same
  // call.
  auto before = service.calls().size();
  ASSERT_FALSE(pairing(*c).ok());
  EXPECT_EQ(service.calls().size(), before + 1);
  EXPECT_FALSE(c->token_slot());
  // The next call finds the slot empty and fetches a token, which must differ from the refused
  // one.
  ASSERT_TRUE(pairing(*c).ok());
  EXPECT_NE(c->token_slot()->first, held->first);
}

TEST_F(ServerClientTest, ServiceErrorsFromAnyBody) {
  auto c = client();
  service.script({{"method", "POST"},
                  {"path", "/v1/pairings"},
                  {"status", 500},
                  {"text", "<html>oops</html>"}});
  auto r = pairing(*c);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().service(), nullptr);
  // A body that isn't JSON still yields a service error: the status is kept, the code becomes a
  // plain "error" and the texts stay empty.
  EXPECT_EQ(*r.error().service(), (ServiceError{"error", "", "", 500}));
  service.script({{"method", "POST"},
                  {"path", "/v1/pairings"},
                  {"status", 400},
                  {"json", {{"error", "bad"}, {"message", "m"}, {"reason", "weak_password"}}}});
  r = pairing(*c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error().service(), (ServiceError{"bad", "m", "weak_password", 400}));
  service.script({{"method", "POST"},
                  {"path", "/v1/pairings"},
                  {"json", nullptr},
                  {"text", "not json"},
                  {"status", 200}});
  r = pairing(*c);
  ASSERT_TRUE(r.ok());
  // With a success status an unreadable body is not an error; the caller gets a JSON null and has
  // to expect it.
  EXPECT_TRUE(r->is_null());
}

TEST_F(ServerClientTest, LanguageAndAccessHeaders) {
  auto c = client("  a b  ");
  // The access text is trimmed once. The query form is percent-encoded, while the header checked
  // below carries the plain text.
  EXPECT_EQ(c->access_query(), "&access=a%20b");
  // Changed after the client was made: the language is looked up for each request, not stored at
  // creation.
  i18n::i18n_set_lang(i18n::Lang::zh);
  ASSERT_TRUE(pairing(*c).ok());
  i18n::i18n_set_lang(i18n::Lang::en);
  auto requests = service.requests();
  // Covers the token and registration requests too, not just the pairing.
  for (const auto& r : requests) {
    EXPECT_EQ(r.at("headers").at("accept-language").as_string(), "zh");
    EXPECT_EQ(r.at("headers").at("x-quorlet-access").as_string(), "a b");
  }
  auto blank = client("   ");
  EXPECT_EQ(blank->access_query(), "");
  // A line break can't go into a header, so this access text is left out and the calls go ahead
  // without it.
  auto bad = client("a\nb");
  ASSERT_TRUE(pairing(*blank).ok());
  ASSERT_TRUE(pairing(*bad).ok());
  auto all = service.requests();
  // Starts after the requests already checked, so only those of the blank and the bad client are
  // looked at.
  for (std::size_t i = requests.size(); i < all.size(); ++i)
    EXPECT_FALSE(all[i].at("headers").as_object().contains("x-quorlet-access"));
}

TEST_F(ServerClientTest, OneConnectionForARunOfCalls) {
  auto c = client();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pairing(*c).ok());
  // Counted at both ends: the service saw one connection and the client opened one, with the token
  // and registration requests sharing it.
  EXPECT_EQ(service.connections(), 1);
  EXPECT_EQ(c->http()->connections_opened(), 1u);
}

// A limited reply keeps no more than its limit in memory and says so.
TEST_F(ServerClientTest, ReplyBodyStopsAtTheRequestsLimit) {
  auto c = client();
  const std::string big(200'000, 'x');
  // Three replies for three requests: two in the loop and one without a limit.
  for (int i = 0; i < 3; ++i)
    service.script({{"method", "GET"}, {"path", "/big"}, {"status", 200}, {"text", big}});
  // The second limit equals the body's size exactly, and that must not count as cut.
  for (auto [limit, cut] : {std::pair<std::size_t, bool>{10, true}, {200'000, false}}) {
    http::HttpRequest request;
    request.url = c->base() + "/big";
    request.max_body = limit;
    auto reply = run(c->http()->send(std::move(request)));
    ASSERT_TRUE(reply.ok()) << limit;
    EXPECT_EQ(reply->too_large, cut);
    EXPECT_EQ(reply->body.size(), std::min(limit, big.size()));
  }
  // Leaves max_body at its default, which has to let the whole body through.
  http::HttpRequest whole;
  whole.url = c->base() + "/big";
  auto reply = run(c->http()->send(std::move(whole)));
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply->too_large);
  EXPECT_EQ(reply->body, big);
}

TEST_F(ServerClientTest, TransportFailureIsUnreachable) {
  auto c = client("", "https://127.0.0.1:1");
  // The query carries a secret on purpose: the failure text may mention the address but not this
  // value.
  auto r = run(c->post_json("/v1/token?token=secret", json::object{}, std::nullopt));
  ASSERT_FALSE(r.ok());
  // No service error, because no reply ever came; the code is then the client's own "unreachable".
  EXPECT_EQ(r.error().service(), nullptr);
  EXPECT_EQ(server_error_code(r.error()).value_or(""), "unreachable");
  EXPECT_EQ(r.error().describe().find("secret"), std::string::npos) << r.error().describe();
  EXPECT_NE(r.error().describe().find("server unreachable"), std::string::npos);
}

TEST_F(ServerClientTest, UntrustedCertificateIsRefused) {
  DeviceDescription d;
  // Unlike service.options, these options leave the second field empty. The connection fails
  // before any request is recorded, and the error holds no service reply.
  auto c = ServerClient::create(service.base(), "", crypto::identity_generate(), 3, d,
                                ServerClientOptions{&clock, {}});
  EXPECT_EQ(c->kind(), 3u);
  auto r = run(c->ensure_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().service(), nullptr);
  EXPECT_TRUE(service.calls().empty());
}

TEST(ServerLinks, AnnouncementKeepsSmallChanges) {
  DeviceDescription d;
  auto c = ServerClient::create("https://x/", "", crypto::identity_generate(), 0, d);
  EXPECT_EQ(c->base(), "https://x");
  // Returns whether there is something new to announce. The entries are sorted and the duplicate
  // dropped, so the order of the caller's list doesn't matter.
  EXPECT_TRUE(c->publish_links({{"b", "p", 100}, {"a", "p", 5}, {"a", "p", 5}}));
  EXPECT_EQ(c->links().first, (std::vector<LinkEntry>{{"a", "p", 5}, {"b", "p", 100}}));
  EXPECT_FALSE(c->publish_links({{"a", "p", 5}, {"b", "p", 100}}));
  EXPECT_FALSE(c->publish_links({{"a", "p", 5}, {"b", "p", 110}}));
  // Still 100, not 110: a small change is not stored, so later values are compared with the last
  // announced one and slow drift is noticed in the end.
  EXPECT_EQ(c->links().first[1].number, 100u);
  EXPECT_TRUE(c->publish_links({{"a", "p", 5}, {"b", "p", 130}}));
  EXPECT_EQ(c->links().first[1].number, 130u);
  // From 5 to 0 is a smaller step than the one ignored above, yet it is announced: dropping to
  // zero counts as a change of its own.
  EXPECT_TRUE(c->publish_links({{"a", "p", 0}, {"b", "p", 130}}));
}

}  // namespace
}  // namespace tamba::core::server
