#include "tamba-core/session/door/gate.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tamba-i18n/lang.hpp"

namespace tamba::core::door {
namespace {

constexpr std::uint16_t kPort = 5173;
constexpr std::string_view kKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string req(std::string_view target, std::string_view headers) {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

const std::string kCookie = "Cookie: a=b; ovrel-5173=" + std::string(kKey) + "\r\n";

struct GateCase {
  const char* name;
  std::string head;
  std::string key;
  int want;  // 0: forwarded, 302: entry, else the status
};

int verdict_code(const DoorVerdict& v) {
  if (v.kind == DoorVerdict::Kind::forward) return 0;
  return std::stoi(v.bytes.substr(9, 3));
}

TEST(DoorGate, EveryVerdict) {
  const std::string k(kKey);
  const std::vector<GateCase> cases = {
      {"cookie", req("/", "Host: localhost:5173\r\n" + kCookie), k, 0},
      {"no cookie", req("/", "Host: localhost:5173\r\n"), k, 403},
      {"cookie of another port", req("/", "Host: localhost\r\nCookie: ovrel-5174=" + k + "\r\n"), k,
       403},
      {"cookie name case", req("/", "Host: localhost\r\nCookie: OVREL-5173=" + k + "\r\n"), k, 403},
      {"cookie prefix of key", req("/", "Host: localhost\r\nCookie: ovrel-5173=ABC\r\n"), k, 403},
      {"cookie in second header", req("/", "Host: localhost\r\nCookie: x=1\r\n" + kCookie), k, 0},
      {"empty", "", k, 400},
      {"tls", "\x16\x03\x01\x02", k, 0},
      {"not a capital", "get / HTTP/1.1\r\n\r\n", k, 400},
      {"only line ends", "\r\n\r\n", k, 400},
      {"no end", "GET / HTTP/1.1\r\nHost: localhost\r\n", k, 431},
      {"short", "GET", k, 431},
      {"bad utf-8", req("/\xff", "Host: localhost\r\n"), k, 400},
      {"target", req("x", "Host: localhost\r\n"), k, 400},
      {"no target", "GET\r\nHost: localhost\r\n\r\n", k, 400},
      {"star target", "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n" + kCookie + "\r\n", k, 0},
      {"lone lf", req("/", "Host: localhost\r\nX: a\nb\r\n"), k, 400},
      {"lone cr", req("/", "Host: localhost\r\nX: a\rb\r\n"), k, 400},
      {"no colon", req("/", "Host: localhost\r\nNoColon\r\n"), k, 400},
      {"empty name", req("/", "Host: localhost\r\n: v\r\n"), k, 400},
      {"space in name", req("/", "Host: localhost\r\nBad Name: v\r\n"), k, 400},
      {"two hosts", req("/", "Host: localhost\r\nhost: 127.0.0.1\r\n"), k, 400},
      {"no host", req("/", kCookie), k, 421},
      {"foreign host", req("/", "Host: example.test\r\n" + kCookie), k, 421},
      {"127.0.0.2", req("/", "Host: 127.0.0.2\r\n" + kCookie), k, 421},
      {"v6 host", req("/", "Host: [::1]:8080\r\n" + kCookie), k, 0},
      {"app.localhost", req("/", "Host: app.localhost\r\n" + kCookie), k, 0},
      {"cross-site origin", req("/", "Host: localhost\r\nOrigin: https://evil.test\r\n" + kCookie),
       k, 403},
      {"null origin", req("/", "Host: localhost\r\nOrigin: null\r\n" + kCookie), k, 403},
      {"null origin, same-site fetch",
       req("/", "Host: localhost\r\nOrigin: null\r\nSec-Fetch-Site: same-origin\r\n" + kCookie), k,
       0},
      {"local referer",
       req("/", "Host: localhost\r\nReferer: http://localhost:5173/a\r\n" + kCookie), k, 0},
      {"foreign referer", req("/", "Host: localhost\r\nReferer: http://a.test/\r\n" + kCookie), k,
       403},
      {"fetch cross-site", req("/", "Host: localhost\r\nSec-Fetch-Site: Cross-Site\r\n" + kCookie),
       k, 403},
      {"entry", req("/__ovrel/enter?t=" + k + "&to=%2Fdocs", "Host: localhost\r\n"), k, 302},
      {"entry wrong key", req("/__ovrel/enter?t=ABC&to=/", "Host: localhost\r\n"), k, 403},
      {"entry no key", req("/__ovrel/enter?to=/", "Host: localhost\r\n"), k, 403},
      {"bare entry path", req("/__ovrel/enter", "Host: localhost\r\n"), k, 403},
      {"bare entry path, cookie", req("/__ovrel/enter", "Host: localhost\r\n" + kCookie), k, 0},
      {"no key: no cookie needed", req("/", "Host: localhost\r\n"), "", 0},
      {"no key: entry forwarded", req("/__ovrel/enter?t=x", "Host: localhost\r\n"), "", 0},
      {"no key: still cross-site", req("/", "Host: localhost\r\nOrigin: http://x.test\r\n"), "",
       403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_code(door_gate(c.head, kPort, c.key)), c.want) << c.name;
  }
}

TEST(DoorGate, ForwardsTheRequestWithWhatFollows) {
  const std::string head = "\r\n\r\n" + req("/", "Host: localhost\r\n" + kCookie) + "body";
  const auto v = door_gate(head, kPort, kKey);
  ASSERT_EQ(v.kind, DoorVerdict::Kind::forward);
  EXPECT_EQ(v.bytes, head.substr(4));  // leading line ends are not passed on
  const std::string tls = "\x16\x03\x01junk";
  EXPECT_EQ(door_gate(tls, kPort, kKey).bytes, tls);
}

TEST(DoorGate, RepliesByteForByte) {
  i18n::LangOverride en(i18n::Lang::en);
  EXPECT_EQ(door_status_reply(421),
            "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/html; "
            "charset=utf-8\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: "
            "close\r\n\r\n");
  EXPECT_EQ(door_status_reply(400).rfind("HTTP/1.1 400 Bad Request\r\nContent-Type", 0), 0u);
  EXPECT_EQ(door_status_reply(431).rfind("HTTP/1.1 431 Request Header Fields Too Large\r\nCo", 0),
            0u);
  const std::string page =
      "<!doctype html><meta charset=utf-8><meta name=viewport "
      "content=\"width=device-width\"><title>Ovrel</title><p style=\"font:16px "
      "-apple-system,system-ui,sans-serif;margin:32px 20px\">This address is one Ovrel opened "
      "for its own browser. Open it in Ovrel.</p>";
  EXPECT_EQ(door_status_reply(403),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
  {
    i18n::LangOverride zh(i18n::Lang::zh);
    EXPECT_EQ(door_status_reply(403).find("Open it in Ovrel"), std::string::npos);
  }

  const auto entry =
      door_gate(req("/__ovrel/enter?x=1&t=" + std::string(kKey) + "&to=%2Fdocs%3Fa%3D1",
                    "Host: localhost\r\n"),
                kPort, kKey);
  EXPECT_EQ(entry.bytes,
            "HTTP/1.1 302 Found\r\nLocation: /docs?a=1\r\nSet-Cookie: "
            "ovrel-5173=ABCDEFGHIJKLMNOPQRSTUVWXYZ; Path=/; HttpOnly; "
            "SameSite=Strict\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
}

TEST(DoorGate, EntryLocation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&to=%2Fdocs%3Fa%3D1", "/docs?a=1"},
      {"", "/"},
      {"&to=%2F%2Fevil.test", "/"},
      {"&to=//evil.test", "/"},
      {"&to=/a%5Cb", "/"},
      {"&to=https://evil.test/", "/"},
      {"&to=/a%0D%0ASet-Cookie:%20x=1", "/aSet-Cookie: x=1"},
      {"&to=/%C2%85x%7F", "/x"},
      {"&to=/a+b", "/a b"},
      {"&to=/first&to=/second", "/first"},
  };
  for (const auto& [query, location] : cases) {
    const auto v = door_gate(
        req("/__ovrel/enter?t=" + std::string(kKey) + query, "Host: localhost\r\n"), kPort, kKey);
    EXPECT_NE(v.bytes.find("\r\nLocation: " + location + "\r\nSet-Cookie"), std::string::npos)
        << query << "\n"
        << v.bytes;
  }
}

TEST(DoorGate, HostAndCrossSiteTests) {
  const std::vector<std::pair<std::string_view, bool>> hosts = {
      {"localhost", true},
      {"LOCALHOST:80", true},
      {"127.0.0.1:5173", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"app.localhost", true},
      {"localhost:", true},
      {"[::1]x", false},
      {"[::1", false},
      {"127.0.0.2", false},
      {"example.test", false},
      {"localhost.test", false},
      {"::1", false},
      {"", false},
      {"evil-localhost", false},
  };
  for (auto [h, want] : hosts) EXPECT_EQ(door_host_local(h), want) << h;

  using O = std::optional<std::string_view>;
  struct Case {
    O origin, referer, fetch;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, false},
      {"null", {}, {}, true},
      {"null", "http://localhost/", {}, false},
      {"null", {}, "none", false},
      {"http://user@evil.test@localhost:1", {}, {}, false},
      {"http://localhost@evil.test", {}, {}, true},
      {{}, "http://127.0.0.1:9/x?y#z", {}, false},
      {"https://localhost", "http://evil.test/", "cross-site", false},
      {{}, {}, "CROSS-SITE", true},
      {{}, {}, "cross-site-ish", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(door_cross_site(c.origin, c.referer, c.fetch), c.want)
        << c.origin.value_or("-") << " " << c.referer.value_or("-");
  }
}

TEST(DoorGate, QueryParameters) {
  EXPECT_EQ(door_query_param("a=1&t=x%41y&t=2", "t"), "xAy");
  EXPECT_EQ(door_query_param("tt=1&t=", "t"), "");
  EXPECT_EQ(door_query_param("t", "t"), std::nullopt);
  EXPECT_EQ(door_query_param("a=%zz%4", "a"), "%zz%4");
  EXPECT_EQ(door_query_param("a=%ff", "a"), "\xEF\xBF\xBD");
}

TEST(DoorGate, HeadEnough) {
  EXPECT_FALSE(door_head_enough(""));
  EXPECT_FALSE(door_head_enough("\r\n"));
  EXPECT_FALSE(door_head_enough("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(door_head_enough("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(door_head_enough("\x16"));
  EXPECT_TRUE(door_head_enough("\r\nxyz"));
  EXPECT_TRUE(door_head_enough(std::string(16384, 'A')));
  EXPECT_FALSE(door_head_enough(std::string(16383, 'A')));
  // A head that does not end within the limit gets 431.
  EXPECT_EQ(door_gate("GET / HTTP/1.1\r\nX: " + std::string(16384, 'a'), kPort, kKey).bytes,
            door_status_reply(431));
}

TEST(DoorKey, FreshBase32Of16Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string key = door_new_key();
    ASSERT_EQ(key.size(), 26u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tamba::core::door
