// The relay server check against the stand-in service: the request it makes
// and how every answer folds into one code.
#include <gtest/gtest.h>

#include "server/service_fixture.hpp"
#include "tamba-core/service/server/relay_check.hpp"

namespace tamba::core::server {
namespace {

using testing::run;
using testing::Service;
namespace json = boost::json;

// A task result without a value folds to "", so "" in the expectations below means that no error
// code came back.
std::string check(Service& s, std::string url, std::string code = "") {
  return run(check_relay_server_task(std::move(url), std::move(code), s.pem())).value_or("");
}

TEST(RelayCheck, AnswersFoldIntoCodes) {
  Service s;
  // Blanks around the URL and its trailing slashes go before the path is added, so the recorded
  // path is /v1/access and not ///v1/access.
  EXPECT_EQ(check(s, "  " + s.base() + "//  "), "");
  auto first = s.requests().at(0);
  EXPECT_EQ(first.at("path").as_string(), "/v1/access");
  // An empty access code leaves the header out altogether; it is not sent with an empty value.
  EXPECT_FALSE(first.at("headers").as_object().contains("authorization"));
  EXPECT_FALSE(first.at("headers").as_object().contains("x-quorlet-access"));
  struct Case {
    int status;
    const char* body;  // JSON text, or a plain body when not JSON
    const char* want;
  };
  // Only a known code passes through, and it must match exactly: a trailing 2 or a capital A makes
  // it "unreachable". The status doesn't decide, since a 200 may carry a code too. A string "true"
  // is no success.
  const Case cases[] = {
      {200, R"({"ok":"true"})", "unreachable"},
      {200, R"({"ok":false})", "unreachable"},
      {401, R"({"error":"access_code_wrong"})", "access_code_wrong"},
      {403, R"({"error":"access_code_required"})", "access_code_required"},
      {200, R"({"ok":false,"error":"access_code_required"})", "access_code_required"},
      {500, R"({"error":"access_code_wrong2"})", "unreachable"},
      {401, R"({"error":"Access_code_wrong"})", "unreachable"},
      {500, "<html>", "unreachable"},
  };
  for (const auto& c : cases) {
    json::error_code ec;
    auto body = json::parse(c.body, ec);
    json::object entry{{"path", "/v1/access"}, {"status", c.status}};
    if (ec) {
      entry["text"] = c.body;
    } else {
      entry["json"] = body;
    }
    s.script(entry);
    EXPECT_EQ(check(s, s.base(), "code"), c.want) << c.body;
  }
  EXPECT_EQ(s.requests().back().at("headers").at("x-quorlet-access").as_string(), "code");
  EXPECT_EQ(check(s, "not a url"), "unreachable");
  EXPECT_EQ(check(s, "https://127.0.0.1:1"), "unreachable");
}

TEST(RelayCheck, AccessCodeOfTheService) {
  Service s({"--access", "open sesame"});
  // A code of blanks alone counts as none given, hence "required" and not "wrong". Below, the
  // outer blanks are trimmed and the inner one is kept.
  EXPECT_EQ(check(s, s.base(), "  "), "access_code_required");
  EXPECT_EQ(check(s, s.base(), "wrong"), "access_code_wrong");
  EXPECT_EQ(check(s, s.base(), " open sesame "), "");
}

}  // namespace
}  // namespace tamba::core::server
