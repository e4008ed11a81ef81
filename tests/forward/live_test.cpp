// A forward end to end: curl on this device, the door, a tcp.connect
// stream over a live link to the stand-in computer, and a loopback HTTP
// server behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/descriptors.hpp"
#include "support/live_link.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/forward/start.hpp"
#include "tamba-i18n/lang.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::mux;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace fs = std::filesystem;
using tamba::testing::StandIn;

// A loopback web server on a folder, announcing its port as stand-ins do.
StandIn web_server(const fs::path& root) {
  const std::string script =
      "import functools, http.server, sys\n"
      "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
      "print('PORT', s.server_address[1], flush=True)\n"
      "s.serve_forever()\n";
  return StandIn({TAMBA_PYTHON, "-c", script, root.string()});
}

// curl's status line, headers and body.
std::string curl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("curl -s -i --max-time 20 " + args).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The client actor's part for one computer: its live link to the stand-in,
// and the remote requests admitted on the actor's rules.
struct Live {
  tamba::testing::LiveLink link{{"--link"}};
  rt::Runtime& runtime = link.runtime;
  std::mutex actor_mu;
  calls::RemoteCounters counters;
  calls::RemoteComputer remote{"DEV", rt::system_clock()};
  std::vector<std::vector<forward::ForwardInfo>> events;
  std::mutex events_mu;
  forward::ForwardEnv env;

  Live() {
    env.table =
        std::make_shared<forward::ForwardTable>([this](std::vector<forward::ForwardInfo> l) {
          std::lock_guard lk(events_mu);
          events.push_back(std::move(l));
        });
    env.sink = [this](calls::RemoteRequest r) {
      std::lock_guard lk(actor_mu);
      if (auto* s = std::get_if<calls::RemoteStreamRequest>(&r)) {
        calls::remote_stream_open(&remote, counters, std::move(*s));
      } else if (auto* f = std::get_if<calls::RemoteFeaturesRequest>(&r)) {
        calls::remote_features_reply(&remote, std::move(*f));
      }
    };
    remote.features = {"files", "tunnel"};
    remote.mux = link.mux;
    remote.linked = true;
  }
  ~Live() {
    for (const auto& f : env.table->snapshot()) env.table->stop(f.device_id, f.remote_port);
    link.end();
  }

  tamba::Result<forward::ForwardInfo, calls::RemoteError> start(std::uint16_t port, bool exact) {
    return rt::block_on(runtime.executor(),
                        forward_start(env, runtime.executor(), "DEV", port, exact));
  }
};

class ForwardLive : public ::testing::Test {
 protected:
  ForwardLive() {
    tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
    root_ = fs::temp_directory_path() / ("tamba-forward-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    std::ofstream(root_ / "page.html") << "<p>through the door</p>\n";
  }
  ~ForwardLive() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(ForwardLive, ServesPagesThroughTheDoorAndTurnsAwayWhatLacksTheCookieOrIsForeign) {
  const auto before = tamba::testing::inheritable_descriptors();
  StandIn web = web_server(root_);
  Live live;
  auto started = live.start(web.port(), false);
  ASSERT_TRUE(started.ok()) << started.error().code << " " << started.error().message;
  const forward::ForwardInfo f = *started;
  ASSERT_EQ(f.key.size(), 26u);
  const std::string base = "http://127.0.0.1:" + std::to_string(f.local_port);
  const std::string cookie = "ovrel-" + std::to_string(f.local_port) + "=" + f.key;

  const std::string entry = curl("'" + base + "/__ovrel/enter?t=" + f.key + "'");
  EXPECT_TRUE(entry.starts_with("HTTP/1.1 302 Found\r\n")) << entry;
  EXPECT_NE(entry.find("Set-Cookie: " + cookie + "; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << entry;

  const std::string page = curl("-H 'Cookie: " + cookie + "' " + base + "/page.html");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200")) << page;
  EXPECT_NE(page.find("<p>through the door</p>"), std::string::npos) << page;
  // The link and both door listeners stay ours alone: a child started now
  // would not keep the door's port open after the forward stops.
  EXPECT_EQ(tamba::testing::inheritable_descriptors(), before);

  struct Refusal {
    std::string args;
    std::string status;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {base + "/page.html", "403"},
           {"-H 'Cookie: ovrel-" + std::to_string(f.local_port) + "=WRONG' " + base + "/page.html",
            "403"},
           {"-H 'Cookie: " + cookie + "' -H 'Host: evil.example' " + base + "/page.html", "421"},
           {"-H 'Cookie: " + cookie + "' -H 'Origin: http://evil.example' " + base + "/page.html",
            "403"},
       }) {
    const std::string got = curl(r.args);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + r.status)) << r.args << "\n" << got;
    EXPECT_EQ(got.find("through the door"), std::string::npos) << r.args;
  }
  // Nothing of the refused requests reached the computer or marked the forward.
  const auto list = forward::remote_forwards_list(*live.env.table);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].error_code, "");
  EXPECT_EQ(list[0].connections, 0u);
  EXPECT_EQ(live.counters.stream, 2u);

  // A second start gives the same forward back.
  auto again = live.start(web.port(), false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, list[0]);

  forward::remote_forward_stop(*live.env.table, "DEV", web.port());
  EXPECT_TRUE(curl(base + "/page.html").empty());
}

// The port is held here without listening: the computer's connect is
// refused, and the forward has to listen elsewhere.
TEST_F(ForwardLive, APortTheComputerCannotReachShowsItsErrorOnTheForward) {
  Live live;
  boost::asio::ip::tcp::acceptor held(live.runtime.executor());
  held.open(boost::asio::ip::tcp::v4());
  held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = held.local_endpoint().port();

  auto exact = live.start(port, true);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().code, "port_in_use");
  auto started = live.start(port, false);
  ASSERT_TRUE(started.ok());
  EXPECT_NE(started->local_port, port);
  const std::string cookie = "ovrel-" + std::to_string(started->local_port) + "=" + started->key;
  EXPECT_TRUE(curl("-H 'Cookie: " + cookie +
                   "' http://127.0.0.1:" + std::to_string(started->local_port) + "/")
                  .empty());
  // The browser's connection is closed a moment before the failure is marked.
  std::vector<forward::ForwardInfo> list;
  for (int i = 0; i < 1000; ++i) {
    list = forward::remote_forwards_list(*live.env.table);
    if (list.size() != 1 || !list[0].error_code.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].error_code, "io");
  EXPECT_FALSE(list[0].error_message.empty());
  EXPECT_EQ(list[0].connections, 0u);
}

}  // namespace
