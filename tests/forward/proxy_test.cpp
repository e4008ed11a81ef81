// One forward's listener and proxy tasks against a scripted computer: the
// test plays the computer's side of each tcp.connect stream envelope by
// envelope, and a real loopback socket plays the browser. Waits run on the
// manual clock.
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/descriptors.hpp"
#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/runtime/rt/cloexec.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/forward/start.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::pace;
using namespace tamba::core::mux;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;
namespace asio = boost::asio;
namespace v1 = tamba::proto::v1;
using asio::ip::tcp;
using tamba::proto::Bytes;

template <class F>
bool eventually(F ok) {
  for (int i = 0; i < 5000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ok();
}

class ForwardProxy : public ::testing::Test {
 public:
  enum class Actor { admit, hold, refuse_busy };

  ForwardProxy() {
    tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
    auto [tx, rx] = link_inputs_new();
    senders_ = std::move(tx);
    inputs_ = std::move(rx);
    remote_.mux->set_link(
        {senders_.main.downgrade(), senders_.second.downgrade(), senders_.bulk.downgrade()}, 1, 1);
    remote_.linked = true;
    remote_.features = {"tunnel"};
    env_.clock = &clock_;
    env_.table = table_;
    env_.sink = [this](calls::RemoteRequest r) {
      std::lock_guard lk(actor_mu_);
      auto& s = std::get<calls::RemoteStreamRequest>(r);
      requests_.push_back(s.open);
      if (actor_ == Actor::admit) {
        calls::remote_stream_open(&remote_, counters_, std::move(s));
      } else if (actor_ == Actor::refuse_busy) {
        calls::remote_fail(r, calls::remote_err_busy());
      } else {
        held_.push_back(std::move(r));
      }
    };
    auto listener = door::door_listen_loopback(runtime_.executor(), door::LoopbackFamily::v4, 0);
    local_port_ = listener->local_endpoint().port();
    auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
    const auto id = table_->insert("DEV", 3000, local_port_, "KEY", counter);
    table_->attach_task(
        id,
        rt::spawn(runtime_.executor(),
                  remote_listener_task(
                      std::move(*listener),
                      {id, "DEV", 3000, door::DoorSettings{local_port_, "KEY"}, counter}, env_)));
  }
  ~ForwardProxy() override { table_->stop("DEV", 3000); }

  // A browser connection that has sent a request with the entry cookie.
  tcp::socket browse(const std::string& path = "/") {
    tcp::socket s(io_);
    // Not inherited either, so what a child would inherit is the proxy's.
    boost::system::error_code ec;
    rt::open_cloexec(s, tcp::v4(), ec);
    s.connect({asio::ip::make_address("127.0.0.1"), local_port_});
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(request(path)));
    return s;
  }
  std::string request(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(local_port_) +
           "\r\nCookie: ovrel-" + std::to_string(local_port_) + "=KEY\r\n\r\n";
  }
  // Everything until the connection ends.
  static std::string read_all(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }

  // The next envelope the device sent on `rx`.
  Envelope next(rt::Receiver<Envelope>& rx) {
    std::optional<Envelope> e;
    EXPECT_TRUE(eventually([&] { return (e = rx.try_recv()).has_value(); }));
    return e.value_or(Envelope{});
  }
  template <class F>
  void from_computer(std::uint32_t id, F fill) {
    Envelope e;
    e.stream = id;
    fill(e.body);
    remote_.mux->dispatch(id, e);
  }
  void accept(std::uint32_t id, Bytes payload = {}) {
    v1::StreamAccept a;
    a.window = 262144;
    a.payload = std::move(payload);
    from_computer(id, [&](Envelope::Body& b) { b.set_stream_accept(std::move(a)); });
  }
  forward::ForwardInfo forward() const { return table_->find("DEV", 3000).value(); }

  rt::ManualClock clock_;
  rt::Runtime runtime_{2};
  asio::io_context io_;
  std::shared_ptr<forward::ForwardTable> table_ = std::make_shared<forward::ForwardTable>(nullptr);
  std::mutex actor_mu_;
  Actor actor_ = Actor::admit;
  std::vector<Open> requests_;
  std::vector<calls::RemoteRequest> held_;
  calls::RemoteCounters counters_;
  calls::RemoteComputer remote_{"DEV", clock_};
  LinkSenders senders_;
  LinkInputs inputs_;
  forward::ForwardEnv env_;
  std::uint16_t local_port_ = 0;
};

TEST_F(ForwardProxy, AdmittedRequestGoesFirstThenBytesFlowBothWaysAndTheCountFallsBack) {
  tcp::socket browser = browse("/app");
  const Envelope open = next(inputs_.main);
  ASSERT_NE(open.body.open(), nullptr);
  EXPECT_EQ(open.body.open()->service, "tcp.connect");
  EXPECT_EQ(open.body.open()->window, 262144u);
  v1::TcpConnect want;
  want.port = 3000;
  EXPECT_EQ(
      std::vector<std::uint8_t>(open.body.open()->payload.begin(), open.body.open()->payload.end()),
      tamba::proto::encode(want));
  EXPECT_EQ(forward().connections, 1u);

  const std::uint32_t id = open.stream;
  accept(id);
  const Envelope head = next(inputs_.bulk);
  ASSERT_NE(head.body.stream_data(), nullptr);
  EXPECT_EQ(std::string(head.body.stream_data()->data.begin(), head.body.stream_data()->data.end()),
            request("/app"));

  from_computer(id, [](Envelope::Body& b) {
    v1::StreamData d;
    d.data = Bytes::copy(std::string_view("HTTP/1.0 200 OK\r\n\r\nhello"));
    b.set_stream_data(std::move(d));
  });
  from_computer(id, [](Envelope::Body& b) {
    v1::StreamData fin;
    fin.offset = 24;
    fin.fin = true;
    b.set_stream_data(std::move(fin));
  });
  EXPECT_EQ(read_all(browser), "HTTP/1.0 200 OK\r\n\r\nhello");
  browser.close();
  // The browser's end of file finishes the device's side; the computer ends it.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(remote_.mux->find(id)->mu);
    return remote_.mux->find(id)->fin_sent;
  }));
  from_computer(id, [](Envelope::Body& b) { b.set_stream_end(StreamEnd{}); });
  EXPECT_TRUE(eventually([&] { return forward().connections == 0; }));
  EXPECT_EQ(forward().error_code, "");
}

TEST_F(ForwardProxy, FailuresMarkTheForwardUntilAPipedConnectionEnds) {
  struct Case {
    const char* what;
    std::function<void(ForwardProxy&, std::uint32_t)> computer;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"refused by the computer",
       [](ForwardProxy& t, std::uint32_t id) {
         t.from_computer(id, [](Envelope::Body& b) {
           b.set_stream_end(stream_end_of("not_allowed", "switched off"));
         });
       },
       "not_allowed"},
      {"accept that is not Nothing",
       [](ForwardProxy& t, std::uint32_t id) {
         t.accept(id, Bytes::copy(std::string_view("\xff")));
       },
       "bad_request"},
  };
  for (const Case& c : cases) {
    tcp::socket browser = browse();
    const Envelope open = next(inputs_.main);
    c.computer(*this, open.stream);
    EXPECT_EQ(read_all(browser), "") << c.what;
    EXPECT_TRUE(eventually([&] { return forward().error_code == c.code; })) << c.what;
    EXPECT_EQ(forward().connections, 0u) << c.what;
    while (inputs_.main.try_recv()) {
    }
  }
  {
    std::lock_guard lk(actor_mu_);
    actor_ = Actor::refuse_busy;
  }
  tcp::socket busy = browse();
  EXPECT_EQ(read_all(busy), "");
  EXPECT_TRUE(eventually([&] { return forward().error_code == "busy"; }));
  EXPECT_EQ(forward().error_message, "Too many transfers at once");

  // The error stays while a later connection is piped, and goes when it ends.
  {
    std::lock_guard lk(actor_mu_);
    actor_ = Actor::admit;
  }
  tcp::socket ok = browse();
  const Envelope open = next(inputs_.main);
  accept(open.stream);
  (void)next(inputs_.bulk);
  EXPECT_EQ(forward().error_code, "busy");
  EXPECT_EQ(forward().connections, 1u);
  from_computer(open.stream, [](Envelope::Body& b) { b.set_stream_end(StreamEnd{}); });
  EXPECT_EQ(read_all(ok), "");
  EXPECT_TRUE(eventually([&] { return forward().error_code.empty(); }));
  EXPECT_EQ(forward().connections, 0u);
}

TEST_F(ForwardProxy, AnUnansweredRequestTimesOutAfterTwentySeconds) {
  {
    std::lock_guard lk(actor_mu_);
    actor_ = Actor::hold;
  }
  tcp::socket browser = browse();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(actor_mu_);
    return !held_.empty() && clock_.sleepers() == 1;
  }));
  EXPECT_EQ(forward().connections, 1u);
  clock_.advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(forward().error_code, "");
  clock_.advance(1s);
  EXPECT_EQ(read_all(browser), "");
  EXPECT_TRUE(eventually([&] { return forward().error_code == "timeout"; }));
  EXPECT_EQ(forward().error_message, "The computer didn't answer");
  EXPECT_EQ(forward().connections, 0u);
}

TEST_F(ForwardProxy, RequestsTurnedAwayNeverReachTheComputer) {
  tcp::socket s(io_);
  s.connect({asio::ip::make_address("127.0.0.1"), local_port_});
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  EXPECT_TRUE(read_all(s).starts_with("HTTP/1.1 403"));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(actor_mu_);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(forward().connections, 0u);
  EXPECT_EQ(forward().error_code, "");
}

TEST_F(ForwardProxy, StoppingTheForwardEndsItsPipedConnections) {
  const auto before = tamba::testing::inheritable_descriptors();
  tcp::socket browser = browse();
  const Envelope open = next(inputs_.main);
  accept(open.stream);
  (void)next(inputs_.bulk);
  // The connection the door took is no child's to keep.
  EXPECT_EQ(tamba::testing::inheritable_descriptors(), before);
  forward::remote_forward_stop(*table_, "DEV", 3000);
  EXPECT_EQ(read_all(browser), "");
  // The computer is told the stream is gone.
  for (;;) {
    const Envelope e = next(inputs_.main);
    if (const auto* end = e.body.stream_end()) {
      EXPECT_EQ(e.stream, open.stream);
      EXPECT_EQ(end->error_code, stream_cancelled().error_code);
      break;
    }
  }
  // The listener's task ends on its own thread, a moment after the stop.
  EXPECT_TRUE(eventually([&] {
    boost::system::error_code ec;
    tcp::socket late(io_);
    late.connect({asio::ip::make_address("127.0.0.1"), local_port_}, ec);
    return ec == asio::error::connection_refused;
  }));
}

}  // namespace
