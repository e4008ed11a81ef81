// The door in front of a loopback listener, with curl as the browser.
#include "tamba-core/session/door/serve.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/temp_dir.hpp"
#include "support/descriptors.hpp"

namespace tamba::core::door {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// Answers what the door lets through with the request line it saw.
rt::Task<> serve_one(std::shared_ptr<tcp::socket> conn, DoorSettings settings) {
  auto verdict = co_await door_serve(conn, std::make_shared<std::string>(), settings);
  if (!verdict) co_return;
  std::string out = verdict->bytes;
  if (verdict->kind == DoorVerdict::Kind::forward) {
    const std::string body = "passed " + out.substr(0, out.find("\r\n"));
    out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
  }
  boost::system::error_code ec;
  co_await asio::async_write(*conn, asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, ec));
  conn->shutdown(tcp::socket::shutdown_send, ec);
}

rt::Task<> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, DoorSettings settings) {
  for (;;) {
    auto conn = std::make_shared<tcp::socket>(co_await acceptor->async_accept(asio::use_awaitable));
    rt::spawn(acceptor->get_executor(), serve_one(conn, settings));
  }
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class DoorServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = door_listen_loopback(rt_.executor(), LoopbackFamily::v4, 0);
    ASSERT_TRUE(a.ok()) << a.error().message();
    acceptor_ = std::make_shared<tcp::acceptor>(std::move(*a));
    port_ = acceptor_->local_endpoint().port();
    settings_ = {port_, door_new_key()};
    loop_ = rt::spawn(rt_.executor(), accept_loop(acceptor_, settings_));
  }
  void TearDown() override { loop_.abort(); }

  std::string curl(const std::string& args) {
    return run("curl -s -i --max-time 20 -c " + (jar_ / "jar").string() + " -b " +
               (jar_ / "jar").string() + " " + args + " 2>&1");
  }
  std::string url(const std::string& path) {
    return "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
  }

  rt::Runtime rt_{2};
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  DoorSettings settings_;
  rt::JoinHandle<void> loop_;
  tamba::test::TempDir jar_;
};

TEST_F(DoorServe, BrowserEntersByTheLinkAndKeepsTheCookie) {
  EXPECT_EQ(acceptor_->local_endpoint().address().to_string(), "127.0.0.1");
  // Without the cookie: the page, never the server.
  auto first = curl(url("/"));
  EXPECT_EQ(first.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << first;
  EXPECT_EQ(first.find("passed"), std::string::npos);

  auto entered = curl("-L " + url("/__ovrel/enter?t=" + settings_.key + "&to=%2Fdocs%3Fa%3D1"));
  EXPECT_NE(entered.find("HTTP/1.1 302 Found"), std::string::npos) << entered;
  EXPECT_NE(entered.find("passed GET /docs?a=1 HTTP/1.1"), std::string::npos) << entered;

  auto again = curl(url("/next"));
  EXPECT_NE(again.find("passed GET /next HTTP/1.1"), std::string::npos) << again;

  // With the cookie, but from another site or for another host name.
  auto foreign = curl("-H 'Origin: https://evil.test' " + url("/"));
  EXPECT_EQ(foreign.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << foreign;
  auto rebound = curl("-H 'Host: evil.test' " + url("/"));
  EXPECT_EQ(rebound.rfind("HTTP/1.1 421 Misdirected Request", 0), 0u) << rebound;
  auto wrong = curl(url("/__ovrel/enter?t=WRONGKEYWRONGKEYWRONGKEY22&to=/"));
  EXPECT_EQ(wrong.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << wrong;
}

TEST_F(DoorServe, SlowHeadIsJudgedWhenTheTimeIsUp) {
  rt::ManualClock clock;
  auto result = rt::block_on(
      rt_.executor(), [](rt::ManualClock* clock, DoorSettings settings) -> rt::Task<std::string> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(ex);
        co_await client.async_connect(server.local_endpoint(), asio::use_awaitable);
        auto conn =
            std::make_shared<tcp::socket>(co_await server.async_accept(asio::use_awaitable));
        co_await asio::async_write(client, asio::buffer(std::string_view("GET / HTTP/1.1\r\n")),
                                   asio::use_awaitable);
        auto judged =
            rt::spawn(ex, door_serve(conn, std::make_shared<std::string>(), settings, clock));
        while (clock->sleepers() == 0) {
          asio::steady_timer tick(ex, std::chrono::milliseconds(1));
          co_await tick.async_wait(asio::use_awaitable);
        }
        clock->advance(kDoorHeadTime);
        auto v = co_await judged.join();
        co_return v ? v->bytes : std::string("nothing");
      }(&clock, settings_));
  EXPECT_EQ(result, door_status_reply(431));
}

TEST_F(DoorServe, ConnectionThatSendsNothing) {
  auto result = rt::block_on(rt_.executor(), [](DoorSettings settings) -> rt::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    co_await client.async_connect(server.local_endpoint(), asio::use_awaitable);
    auto conn = std::make_shared<tcp::socket>(co_await server.async_accept(asio::use_awaitable));
    client.close();
    auto v = co_await door_serve(conn, std::make_shared<std::string>(), settings);
    co_return v.has_value();
  }(settings_));
  EXPECT_FALSE(result);
}

TEST(DoorListen, LoopbackOnly) {
  rt::Runtime rt(1);
  const auto before = tamba::testing::inheritable_descriptors();
  auto v6 = door_listen_loopback(rt.executor(), LoopbackFamily::v6, 0);
  if (v6.ok()) {
    EXPECT_EQ(v6->local_endpoint().address().to_string(), "::1");
  }
  auto v4 = door_listen_loopback(rt.executor(), LoopbackFamily::v4, 0);
  ASSERT_TRUE(v4.ok());
  // The same port again is taken.
  auto again = door_listen_loopback(rt.executor(), LoopbackFamily::v4, v4->local_endpoint().port());
  EXPECT_FALSE(again.ok());
  // No child started meanwhile holds the door open after we close it.
  EXPECT_EQ(tamba::testing::inheritable_descriptors(), before);
}

}  // namespace
}  // namespace tamba::core::door
