#include "tamba-core/net/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>

#include "support/standin.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace {
using namespace tamba::core::proxy;
namespace asio = boost::asio;
using asio::ip::tcp;
using tamba::testing::StandIn;

ProxyEnv env_with(std::optional<std::string> https, std::optional<std::string> http = {},
                  std::optional<std::string> all = {}, std::optional<std::string> no = {}) {
  ProxyEnv e;
  e.https = std::move(https);
  e.http = std::move(http);
  e.all = std::move(all);
  e.no_proxy = std::move(no);
  return e;
}

TEST(Select, SchemesPairsAndFallbacks) {
  auto e = env_with("http://proxy.example:3128");
  auto c = select_proxy("wss://relay.example/ws", e);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->address, "proxy.example:3128");
  EXPECT_FALSE(c->authorization);
  EXPECT_FALSE(select_proxy("ws://relay.example/ws", e));

  EXPECT_EQ(select_proxy("https://x.example", env_with("http://p"))->address, "p:80");
  EXPECT_FALSE(select_proxy("wss://x.example", env_with("socks5://p:1080")));
  EXPECT_FALSE(select_proxy("wss://x.example", env_with("http://:8080")));
  EXPECT_EQ(select_proxy("ws://x.example", env_with({}, {}, "http://all:1"))->address, "all:1");
  // An unparsable own pair falls back to the ALL pair.
  EXPECT_EQ(select_proxy("wss://x.example", env_with("http://[bad", {}, "http://all:2"))->address,
            "all:2");
  EXPECT_FALSE(select_proxy("not a url", env_with("http://p:1")));
}

TEST(Select, ProxyPortForms) {
  EXPECT_EQ(select_proxy("wss://x.example", env_with("http://p:"))->address, "p:80");
  EXPECT_EQ(select_proxy("wss://x.example", env_with("http://p:00080"))->address, "p:80");
  EXPECT_EQ(select_proxy("wss://x.example", env_with("http://[::1]:3128"))->address, "[::1]:3128");
  // A port beyond 65535 makes the own pair unparsable: the ALL pair is used.
  EXPECT_EQ(
      select_proxy("wss://x.example", env_with("http://p:70000", {}, "http://all:2"))->address,
      "all:2");
  EXPECT_FALSE(select_proxy("wss://x.example", env_with("http://p:99999999999")));
}

TEST(Select, NoProxyAndCgi) {
  auto e = env_with("http://p:1", "http://p:1", {}, "internal.example, .corp, 10.0.0.0/8,::1");
  EXPECT_FALSE(select_proxy("wss://internal.example/x", e));
  EXPECT_FALSE(select_proxy("wss://a.internal.example/x", e));
  EXPECT_FALSE(select_proxy("wss://build.corp", e));
  EXPECT_FALSE(select_proxy("https://10.2.3.4", e));
  EXPECT_FALSE(select_proxy("https://[::1]:8443", e));
  EXPECT_TRUE(select_proxy("wss://notinternal.example", e));
  EXPECT_TRUE(select_proxy("https://11.2.3.4", e));
  EXPECT_FALSE(select_proxy("wss://any", env_with("http://p:1", {}, {}, "*")));
  auto cgi = env_with("http://p:1");
  cgi.cgi = true;
  EXPECT_FALSE(select_proxy("wss://relay.example", cgi));
}

TEST(Select, CredentialsBecomeBasicAndProxyUrl) {
  auto c = select_proxy("wss://r.example", env_with("http://us%20er:p%40ss%3Aw@proxy:8080"));
  ASSERT_TRUE(c && c->authorization);
  EXPECT_EQ(*c->authorization, "Basic dXMgZXI6cEBzczp3");  // "us er:p@ss:w"
  EXPECT_EQ(proxy_url(*c), "http://us%20er:p%40ss%3Aw@proxy:8080");

  EXPECT_EQ(proxy_url({"h:1", std::nullopt}), "http://h:1");
  EXPECT_EQ(proxy_url({"h:1", "Bearer x"}), "http://h:1");
  EXPECT_EQ(proxy_url({"h:1", "Basic !!!"}), "http://h:1");
  EXPECT_EQ(proxy_url({"h:1", "Basic /w=="}), "http://h:1");                      // not UTF-8
  EXPECT_EQ(proxy_url({"h:1", "Basic dXNlcg=="}), "http://user:@h:1");            // "user"
  EXPECT_EQ(proxy_url({"h:1", "Basic QS16Ll9+OkB+"}), "http://A-z._~:%40~@h:1");  // "A-z._~:@~"
}

std::string& log_lines() {
  static std::string lines;
  return lines;
}

TEST(Select, LogNamesTheProxyButNeverItsCredentials) {
  static std::mutex mu;
  ASSERT_TRUE(tamba::core::log::install_sink([](std::string_view line) noexcept {
    std::lock_guard lock(mu);
    log_lines().append(line);
  }));
  auto c = select_proxy("wss://r.example", env_with("http://alice:s3cret@proxy.example:8080"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(select_proxy("wss://r.example", env_with("socks5://bob:hunter2@p:1080")));
  std::lock_guard lock(mu);
  EXPECT_NE(log_lines().find("relays through the proxy the environment names"), std::string::npos);
  EXPECT_NE(log_lines().find("proxy.example:8080"), std::string::npos);
  EXPECT_NE(log_lines().find("only HTTP proxies are used for relays: straight there"),
            std::string::npos);
  for (const char* secret : {"alice", "s3cret", "bob", "hunter2", "YWxpY2U"})
    EXPECT_EQ(log_lines().find(secret), std::string::npos) << secret;
}

TEST(Select, EnvironmentIsReadOnce) {
  setenv("HTTPS_PROXY", "http://first:1", 1);
  const ProxyEnv& a = process_proxy_env();
  setenv("HTTPS_PROXY", "http://second:2", 1);
  EXPECT_EQ(&a, &process_proxy_env());
  EXPECT_EQ(select_proxy("wss://r.example")->address, "first:1");
  unsetenv("HTTPS_PROXY");
}

TEST(Select, UpperCaseBeforeLower) {
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:2", 1);
  auto e = ProxyEnv::from_environment();
  EXPECT_EQ(e.https, "http://upper:1");
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(ProxyEnv::from_environment().https, "http://lower:2");
  unsetenv("https_proxy");
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_TRUE(ProxyEnv::from_environment().cgi);
  unsetenv("REQUEST_METHOD");
}

TEST(Connect, RequestBytesAndAuthority) {
  EXPECT_EQ(target_authority("::1", 443), "[::1]:443");
  EXPECT_EQ(target_authority("[::1]", 443), "[::1]:443");
  EXPECT_EQ(target_authority("relay.example", 80), "relay.example:80");
  EXPECT_EQ(connect_request("[::1]:443", std::nullopt),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  EXPECT_EQ(connect_request("h:1", std::string("Basic eA==")),
            "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic eA==\r\n\r\n");
}

template <class T>
T run(asio::awaitable<T> aw) {
  // Sockets in the results must outlive the call, so they share one context.
  static asio::io_context io;
  io.restart();
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  return std::move(*out);
}

std::string hex_decode(const std::string& h) {
  std::string out;
  boost::algorithm::unhex(h.begin(), h.end(), std::back_inserter(out));
  return out;
}

std::string recorded_request(StandIn& proxy) {
  std::string line = proxy.read_line();
  EXPECT_EQ(line.rfind("REQ ", 0), 0u) << line;
  return hex_decode(line.substr(4));
}

ProxyChoice local_proxy(const StandIn& p, std::optional<std::string> auth = {}) {
  return {"127.0.0.1:" + std::to_string(p.port()), std::move(auth)};
}

TEST(Tunnel, RefusalTextWithStatusLine) {
  auto proxy = StandIn::python("standins/http_proxy.py", {"refuse"});
  auto r = run(open_tunnel("::1", 443, local_proxy(proxy, "Basic dTpw")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, std::errc::connection_refused);
  EXPECT_EQ(r.error().text,
            "the proxy refused [::1]:443: HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(
      recorded_request(proxy),
      "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(Tunnel, NoAnswerCases) {
  for (const char* mode : {"flood", "close"}) {
    auto proxy = StandIn::python("standins/http_proxy.py", {mode});
    auto r = run(open_tunnel("relay.example", 80, local_proxy(proxy)));
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_EQ(r.error().code, std::errc::connection_aborted) << mode;
    EXPECT_EQ(r.error().text, "the proxy did not answer CONNECT") << mode;
  }
}

TEST(Tunnel, BytesAfterTheAnswerStayInTheSocket) {
  auto proxy = StandIn::python("standins/http_proxy.py", {"extra"});
  auto r = run(open_tunnel("relay.example", 443, local_proxy(proxy)));
  ASSERT_TRUE(r.ok()) << r.error().text;
  char buf[5];
  asio::read(r.value(), asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 5), "HELLO");
}

TEST(Tunnel, ProxyThatCannotBeReached) {
  auto r = run(open_tunnel("relay.example", 443, ProxyChoice{"127.0.0.1:1", std::nullopt}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, std::errc::connection_refused);
  // The empty label stops the resolver before it asks any name server.
  auto n =
      run(open_tunnel("relay.example", 443, ProxyChoice{"no-such-host..invalid:1", std::nullopt}));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text, "could not resolve to any address");
  // Never a wrapped-around port: 70000 is not 4464.
  for (const char* address : {"127.0.0.1:70000", "127.0.0.1:", "127.0.0.1:x"}) {
    auto b = run(open_tunnel("relay.example", 443, ProxyChoice{address, std::nullopt}));
    ASSERT_FALSE(b.ok()) << address;
    EXPECT_EQ(b.error().code, std::errc::invalid_argument) << address;
  }
}

TEST(WsConnect, DefaultPortsFollowTheScheme) {
  auto proxy = StandIn::python("standins/http_proxy.py", {"refuse"});
  ProxyEnv env;
  env.http = env.https = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct {
    const char* url;
    const char* authority;
  } cases[] = {{"ws://relay.test/x", "relay.test:80"},
               {"wss://relay.test/x", "relay.test:443"},
               {"wss://[::1]/x", "[::1]:443"},
               {"ws://relay.test:8080/x", "relay.test:8080"},
               {"ws://relay.test:/x", "relay.test:80"}};
  for (auto& c : cases) {
    auto r = run(ws_connect(c.url, env, std::nullopt));
    ASSERT_FALSE(r.ok()) << c.url;
    std::string a = c.authority;
    EXPECT_EQ(recorded_request(proxy), "CONNECT " + a + " HTTP/1.1\r\nHost: " + a + "\r\n\r\n")
        << c.url;
  }
}

TEST(WsConnect, CredentialsOfTheEnvironmentReachTheProxyOnce) {
  auto proxy = StandIn::python("standins/http_proxy.py", {"refuse"});
  ProxyEnv env;
  env.https = "http://u%3Ax:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  auto r = run(ws_connect("wss://[::1]/x", env, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "the proxy refused [::1]:443: HTTP/1.1 407 Proxy Authentication Required");
  // "u:x:p@ss" in standard base64.
  EXPECT_EQ(recorded_request(proxy),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic "
            "dTp4OnBAc3M=\r\n\r\n");
}

TEST(WsConnect, BadUrls) {
  ProxyEnv none;
  auto r = run(ws_connect("wss:///path", none, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "wss:///path: no host");
  EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  auto p = run(ws_connect("wss://[bad", none, std::nullopt));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text.rfind("wss://[bad: ", 0), 0u);
  auto port = run(ws_connect("ws://relay.test:70000/x", none, std::nullopt));
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().text, "ws://relay.test:70000/x: invalid port number");
  EXPECT_EQ(port.error().code, std::errc::invalid_argument);
}

// Connects and exchanges one message, all on one io_context.
asio::awaitable<std::string> connect_and_echo(std::string url, ProxyEnv env,
                                              std::optional<tamba::crypto::TlsConfig> tls) {
  auto conn = co_await ws_connect(url, env, tls);
  if (!conn.ok()) co_return "error: " + conn.error().text;
  EXPECT_EQ(conn.value().response.result_int(), 101);
  auto& ws = *std::get<std::unique_ptr<WsTls>>(conn.value().ws);
  co_await ws.async_write(asio::buffer(std::string("ping")), asio::use_awaitable);
  boost::beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::use_awaitable);
  co_return boost::beast::buffers_to_string(buf.data());
}

TEST(WsConnect, WssThroughProxyAcceptedByPinRefusedWithout) {
  auto server = StandIn::python("standins/wss_server.py", {"--expired"});
  ASSERT_FALSE(server.preamble().empty());
  std::string pin = server.preamble().front().substr(4);
  auto proxy = StandIn::python("standins/http_proxy.py", {"tunnel"});
  ProxyEnv env;
  env.https = "http://127.0.0.1:" + std::to_string(proxy.port());
  std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";

  auto tls = tamba::crypto::pinned_tls_config(pin + "\n");
  ASSERT_TRUE(tls.ok());
  EXPECT_EQ(run(connect_and_echo(url, env, tls.value())), "ping");
  std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(recorded_request(proxy),
            "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");

  auto wrong = tamba::crypto::pinned_tls_config(std::string(64, '0'));
  ASSERT_TRUE(wrong.ok());
  auto refused = run(ws_connect(url, env, wrong.value()));
  ASSERT_FALSE(refused.ok());
  // The TLS error comes back as it is, not as an operating-system error number.
  EXPECT_NE(refused.error().code.category(), std::system_category())
      << refused.error().text << " / " << refused.error().code.category().name() << " "
      << refused.error().code.value();
  // Without a configuration the default verification refuses a self-signed server.
  EXPECT_FALSE(run(ws_connect(url, env, std::nullopt)).ok());
}

}  // namespace
