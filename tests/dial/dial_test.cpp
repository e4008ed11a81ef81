// The direct and relay paths against the stand-in computer and a scripted
// relay connect: handshake, verdict, failure codes and texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/computer.hpp"
#include "support/standin.hpp"
#include "tamba-core/net/dial/direct.hpp"
#include "tamba-core/net/dial/relay.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-crypto/encoding.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::dial;
using namespace std::chrono_literals;
namespace rt = tamba::core::rt;

// The stand-in with the target that dials it.
struct Computer : tamba::testing::StandInComputer {
  explicit Computer(std::vector<std::string> args) : StandInComputer(std::move(args)) {}
  DialTarget target() const {
    return DialTarget{"dev", "Studio", tamba::crypto::identity_generate(), HandshakeMode::Connect,
                      key()};
  }
};

HandshakePayload greeting() { return tamba::testing::phone_greeting(); }

struct DialTest : ::testing::Test {
  rt::Runtime runtime{2, "dial-test"};
  void SetUp() override { tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en); }
  template <class T>
  T run(rt::Task<T> t) {
    return rt::block_on(runtime.executor(), std::move(t));
  }
};

TEST_F(DialTest, DirectPathTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> text;  // nothing: a link
    std::optional<std::uint32_t> code;
  };
  const std::vector<Case> cases{
      {{"--result", "1"}, std::nullopt, std::nullopt},
      {{"--result", "7:disk full"}, "Studio: disk full", 7u},
      {{"--result", "12:odd"}, "Studio: odd", 0u},
      {{"--result", "2"}, "Studio unpaired this device", 2u},
  };
  for (const auto& c : cases) {
    Computer computer(c.args);
    auto out = run(client_dial_addr(computer.addr(), computer.target(), greeting()));
    if (!c.text) {
      EXPECT_TRUE(out.ok()) << (out ? "" : out.error().text());
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), *c.text);
    EXPECT_EQ(out.error().code, c.code);
  }
}

TEST_F(DialTest, OtherProtocolIsCodeEight) {
  Computer computer({"--protocol", "5", "--result", "1"});
  auto out = run(client_dial_addr(computer.addr(), computer.target(), greeting()));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().error.as<OtherProtocol>(), nullptr);
  EXPECT_EQ(out.error().code, 8u);
}

TEST_F(DialTest, SilentComputerGivesNoAnswerAtFiveSeconds) {
  Computer computer({});
  rt::ManualClock clock;
  auto task = rt::spawn(runtime.executor(),
                        client_dial_addr(computer.addr(), computer.target(), greeting(), clock));
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);  // the verdict wait has begun
  clock.advance(4999ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  auto out = run(task.join());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "no answer from the other device");
}

TEST_F(DialTest, RefusedPortFailsWithoutCode) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  SocketAddr addr{a.local_endpoint().address(), a.local_endpoint().port()};
  a.close();
  auto out = run(client_dial_addr(addr, Computer({}).target(), greeting()));
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().code);
}

// A listener whose accept queue is full drops further SYNs, as a filtering
// firewall would; the connect gives up at 1.5 s.
TEST_F(DialTest, DroppedSynFailsAfterOneAndAHalfSeconds) {
  const int lis = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(lis, reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(listen(lis, 0), 0);
  ASSERT_EQ(getsockname(lis, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::vector<int> fill;
  for (int i = 0; i < 4; ++i) {
    fill.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)connect(fill.back(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  std::this_thread::sleep_for(50ms);
  const SocketAddr addr{boost::asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port)};
  auto target = Computer({}).target();
  const auto start = std::chrono::steady_clock::now();
  auto out = run(client_dial_addr(addr, std::move(target), greeting()));
  const auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fill) close(fd);
  close(lis);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "connect timed out");
  EXPECT_FALSE(out.error().code);
  EXPECT_GE(took, 1450ms);
  EXPECT_LT(took, 3500ms);  // the system's own give-up is minutes away
}

DialFailure service_failure(int status, std::string code) {
  return DialFailure{HandshakeError(tamba::Error("service said no")), std::nullopt,
                     ServiceError{status, std::move(code), "no"}};
}

TEST_F(DialTest, RelayFailureTexts) {
  struct Case {
    DialFailure in;
    std::string text;
  };
  const std::vector<Case> cases{
      {service_failure(409, "offline"),
       "Studio is offline or not connected to the relay server yet"},
      {service_failure(403, "forbidden"),
       "The relay server doesn't know about this pairing yet. It will once both devices connect to "
       "it."},
      {service_failure(403, "access_code_wrong"), "service said no"},
      {service_failure(401, "sign_in_required"), "service said no"},
      {service_failure(500, "boom"), "service said no"},
      {DialFailure{HandshakeError(tamba::Error("io broke")), std::nullopt, std::nullopt},
       "io broke"},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_failure_text(c.in, "Studio").text(), c.text);
  tamba::i18n::i18n_set_lang(tamba::i18n::Lang::zh);
  EXPECT_NE(dial_failure_text(service_failure(409, "offline"), "Studio").text().find("Studio"),
            std::string::npos);
  tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
}

rt::Task<RelayOutcome> offline_connect(DialTarget, HandshakePayload) {
  co_return service_failure(409, "offline");
}
rt::Task<RelayOutcome> hanging_connect(DialTarget, HandshakePayload) {
  co_await rt::system_clock().sleep_for(1h);
  co_return service_failure(500, "never");
}

TEST_F(DialTest, RelayPathPassesFailuresThroughTheTextsAndTimesOutAt25s) {
  auto target = Computer({}).target();
  auto out = run(dial_relay(target, greeting(), offline_connect));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "Studio is offline or not connected to the relay server yet");

  rt::ManualClock clock;
  auto task = rt::spawn(runtime.executor(), dial_relay(target, greeting(), hanging_connect, clock));
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(25s);
  auto late = run(task.join());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "Connecting to Studio via relay timed out");
  EXPECT_FALSE(late.error().code);
}

}  // namespace
