// Service addresses: the user-entered check in both languages, normalising,
// the two comparisons, percent-encoding and query redaction.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tamba-core/service/server/address.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::server {
namespace {

using i18n::Lang;

constexpr const char* kInternetEn =
    "A relay on the internet must use https:// (http only works on this computer or a local "
    "network)";
constexpr const char* kInternetZh = "公网上的中继必须用 https://（http 只能用于本机或局域网）";

class LangScope {
 public:
  explicit LangScope(Lang lang) : guard_(lang) {}

 private:
  i18n::LangOverride guard_;
};

TEST(ServerAddress, CheckTable) {
  struct Case {
    const char* text;
    const char* en;  // nullptr: accepted
    const char* zh;
  };
  const Case cases[] = {
      {"  https://relay.example.com  ", nullptr, nullptr},
      {"https://not a url at all", nullptr, nullptr},
      {"HTTPS://relay.example.com", "A relay address starts with https://",
       "中继地址以 https:// 开头"},
      {"ftp://x", "A relay address starts with https://", "中继地址以 https:// 开头"},
      {"http://192.168.1.20:8080", nullptr, nullptr},
      {"http://10.1.2.3", nullptr, nullptr},
      {"http://172.16.0.1", nullptr, nullptr},
      {"http://169.254.3.3/x", nullptr, nullptr},
      {"http://127.0.0.1:9", nullptr, nullptr},
      {"http://box.local:80", nullptr, nullptr},
      {"http://localhost", nullptr, nullptr},
      {"http://[::1]:8080", nullptr, nullptr},
      {"http://[fd00::5]", nullptr, nullptr},
      {"http://172.32.0.1", kInternetEn, kInternetZh},
      {"http://[fe80::1]", kInternetEn, kInternetZh},
      {"http://8.8.8.8", kInternetEn, kInternetZh},
      {"http://example.com", kInternetEn, kInternetZh},
      {"http://localhost.evil.com", kInternetEn, kInternetZh},
      {"http://user:pw@192.168.1.1", "A relay address can't contain a user name or password",
       "中继地址里不能有用户名或密码"},
      {"http://a b", "That isn't a valid relay address", "中继地址的格式不对"},
  };
  for (const auto& c : cases) {
    {
      LangScope en(Lang::en);
      auto got = check_relay_address(c.text);
      if (c.en == nullptr) {
        EXPECT_FALSE(got) << c.text << ": " << got.value_or("");
      } else {
        EXPECT_EQ(got.value_or("<accepted>"), c.en) << c.text;
      }
    }
    LangScope zh(Lang::zh);
    auto got = check_relay_address(c.text);
    // Accepted rows need no second check here: the English pass has already tested them.
    if (c.zh != nullptr) {
      EXPECT_EQ(got.value_or("<accepted>"), c.zh) << c.text;
    }
  }
}

TEST(ServerAddress, NormalizeTable) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* authority;
  };
  const Case cases[] = {
      {"wss://Relay.Example.COM/v1/relay", true, true, "relay.example.com:443"},
      {"http://host:8080/path", true, false, "host:8080"},
      {"ws://h?x=1", true, false, "h:80"},
      {"https://[::1]", true, true, "[::1]:443"},
      {"https://[::1]:9", true, true, "[::1]:9"},
      {"https://h:", true, true, "h:"},
      {"ftp://h", false, false, ""},
      {"HTTPS://h", false, false, ""},
  };
  for (const auto& c : cases) {
    auto got = normalize_address(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->tls, c.tls) << c.text;
    EXPECT_EQ(got->authority, c.authority) << c.text;
  }
  // Both sides become a.b:443 with TLS, so scheme spelling, case and path don't matter. In the
  // next line the ports and TLS differ.
  EXPECT_TRUE(same_address_normalized("https://A.b/x", "wss://a.B:443/v1"));
  EXPECT_FALSE(same_address_normalized("https://a", "http://a"));
  // Neither text can be normalised, and two failures don't count as equal, even when the texts
  // are.
  EXPECT_FALSE(same_address_normalized("nope", "nope"));
}

TEST(ServerAddress, PlainComparison) {
  // This comparison trims blanks, drops trailing slashes and ignores case.
  EXPECT_TRUE(same_address_plain(" https://A.example/// ", "https://a.example"));
  // Both are empty after trimming, and an empty address matches nothing, not even another empty
  // one.
  EXPECT_FALSE(same_address_plain("   ", ""));
  EXPECT_FALSE(same_address_plain("https://a", "https://b"));
}

TEST(ServerAddress, OfficialAddressFromEnvironment) {
  ::setenv("QUORLET_OFFICIAL_RELAY", "  https://mine.example///  ", 1);
  // The override gets the same trimming of blanks and trailing slashes.
  EXPECT_EQ(official_service_address(), "https://mine.example");
  ::unsetenv("QUORLET_OFFICIAL_RELAY");
  // The variable is read on each call, so removing it brings back the built-in address at once.
  // Only its length and scheme are checked.
  auto builtin = official_service_address();
  EXPECT_EQ(builtin.size(), 24u);
  EXPECT_EQ(builtin.rfind("https://", 0), 0u);
}

TEST(ServerAddress, QuerySecretsRedacted) {
  // A value ends at the next ampersand, so v=2 stays readable.
  EXPECT_EQ(redact_query_secrets("wss://h/v1/control?auth=abc.def&access=s%20x&v=2"),
            "wss://h/v1/control?auth=<redacted>&access=<redacted>&v=2");
  // A space ends a value too, so the rest of a log message survives.
  EXPECT_EQ(redact_query_secrets("GET https://h/x?token=T1 failed"),
            "GET https://h/x?token=<redacted> failed");
  // oauth=1 ends in the same letters as a secret's name but is left alone.
  EXPECT_EQ(redact_query_secrets("no secrets; oauth=1"), "no secrets; oauth=1");
}

}  // namespace
}  // namespace tamba::core::server
