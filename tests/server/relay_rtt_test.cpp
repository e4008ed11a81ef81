// Relay choice: the relay list read from the service's reply, the timing of
// one relay (lowest of three after an opening request), the report of a
// run, and the spacing of runs on the fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "server/service_fixture.hpp"
#include "tamba-core/service/relay_rtt/relay_rtt.hpp"

namespace tamba::core::relay_rtt {
namespace {

using server::testing::run;
using server::testing::Service;
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(RelayRtt, PingBaseAndList) {
  // The base is the relay URL with its WebSocket scheme turned into the HTTP one and the /v1/relay
  // ending cut off. A path in front of the ending stays, as /x does, and an ending that occurs
  // twice is cut twice.
  EXPECT_EQ(relay_ping_base("wss://r.example/v1/relay"), "https://r.example");
  EXPECT_EQ(relay_ping_base("ws://10.0.0.1:80/x/v1/relay"), "http://10.0.0.1:80/x");
  EXPECT_EQ(relay_ping_base("https://r.example/v1/relay/v1/relay"), "https://r.example");
  // Entry b has no url and 7 is not an object, so both are skipped without failing the rest. In c
  // the cert is a number and reads as empty, and its iroh part without ticket and port yields no
  // QUIC relay. The port 70000 of a is held to 65535, and its QUIC relay takes over the cert "ff"
  // of the relay around it.
  auto list = relay_list_from_reply(json::parse(R"({"relays":[
      {"id":"a","url":"wss://a/v1/relay","cert":"ff","iroh":{"url":"https://q","ticket":"t","quic":70000}},
      {"id":"b"},
      {"id":"c","url":"ws://c","cert":5,"iroh":{"url":"https://q2"}},
      7]})"));
  EXPECT_EQ(list.relays,
            (std::vector<RelayEntry>{{"a", "wss://a/v1/relay", "ff"}, {"c", "ws://c", ""}}));
  EXPECT_EQ(list.quic, (std::vector<server::QuicRelay>{{"https://q", "t", 65535, "ff"}}));
  EXPECT_TRUE(relay_list_from_reply(json::parse(R"({"relays":{}})")).relays.empty());
}

TEST(RelayRtt, PinnedRelayMustUseTls) {
  auto r = run(server_relay_http_step({"p", "ws://127.0.0.1:1/v1/relay", "ab"}, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "a pinned relay must use TLS");
}

// Each test gets its own service and clock. The client's options carry a plain pointer to the
// clock, so the spacing of runs moves only when a test advances it.
class RelayRunTest : public ::testing::Test {
 protected:
  std::shared_ptr<server::ServerClient> client() {
    return server::ServerClient::create(service.base(), "", crypto::identity_generate(), 1, {},
                                        service.options(&clock));
  }
  int list_calls() {
    int n = 0;
    for (const auto& c : service.calls()) n += c == "GET /v1/relays";
    return n;
  }
  Service service;
  rt::ManualClock clock{1'800'000'000'000ULL};
};

TEST_F(RelayRunTest, LowestOfThreeAndFailuresReported) {
  // Node 0: the opening request, then 80, 45 and 120 ms. Node 1 answers
  // the opening request only.
  service.config({{"node_delays", {{"0", json::array{0, 80, 45, 120}}, {"1", 0}}}});
  // Scripted answers are used up in order: the 200 serves the opening request, and the 502 entry
  // with its three repeats serves the three timed ones.
  service.script(
      {{"method", "GET"}, {"path", "/node/1/v1/ping"}, {"status", 200}, {"json", json::object{}}});
  service.script({{"method", "GET"},
                  {"path", "/node/1/v1/ping"},
                  {"status", 502},
                  {"text", "down"},
                  {"times", 3}});
  auto c = client();
  EXPECT_FALSE(run(server_relay_rtt_run(*c)));
  auto requests = service.requests();
  // The report is the last request of a run. This is an ASSERT because everything below reads that
  // request's body.
  ASSERT_EQ(requests.back().at("path").as_string(), "/v1/relays/rtt");
  auto body = json::parse(requests.back().at("body").as_string());
  auto ms = body.at("rtts").at("n0").to_number<std::int64_t>();
  // The lowest of 80, 45 and 120 is 45. If the opening request with its delay of 0 counted, the
  // result would fall below 45; the upper bound leaves 35 ms for overhead. The manual clock stands
  // still here, so these are real milliseconds.
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 80);
  EXPECT_FALSE(body.at("rtts").as_object().contains("n1"));
  EXPECT_EQ(body.at("fail").at("n1").as_string(), "no answer after connecting");
}

// A node that answers with an error status is reported by the number and
// the standard phrase, not the phrase its server chose.
TEST_F(RelayRunTest, ErrorStatusReportedWithItsStandardPhrase) {
  // 599 has no standard phrase, so the number stands alone.
  const std::vector<std::pair<int, std::string>> cases{
      {503, "503 Service Unavailable"}, {502, "502 Bad Gateway"},           {404, "404 Not Found"},
      {429, "429 Too Many Requests"},   {500, "500 Internal Server Error"}, {599, "599"},
  };
  json::object delays;
  // Node n of the service appears as "n" plus its index in the report. Each node has one scripted
  // answer, which meets the opening request; a failure there is reported by its status, while a
  // failure after it gives "no answer after connecting".
  for (std::size_t n = 0; n < cases.size(); ++n) {
    delays[std::to_string(n)] = 0;
    service.script({{"method", "GET"},
                    {"path", "/node/" + std::to_string(n) + "/v1/ping"},
                    {"status", cases[n].first},
                    {"reason", "Busy Right Now"},
                    {"text", "later"}});
  }
  service.config({{"node_delays", std::move(delays)}});
  auto c = client();
  EXPECT_FALSE(run(server_relay_rtt_run(*c)));
  auto body = json::parse(service.requests().back().at("body").as_string());
  EXPECT_TRUE(body.at("rtts").as_object().empty());
  for (std::size_t n = 0; n < cases.size(); ++n)
    EXPECT_EQ(body.at("fail").at("n" + std::to_string(n)).as_string(), cases[n].second) << n;
}

TEST_F(RelayRunTest, PinnedNodesAreCheckedByTheirCertificateDigest) {
  // The nodes are the service itself: its self-signed certificate is
  // accepted by its digest alone, and refused under any other.
  service.config({{"node_delays", {{"0", 0}, {"1", 0}, {"2", 0}}},
                  {"node_certs", {{"0", "pin"}, {"1", std::string(64, 'a')}, {"2", "zz"}}}});
  auto c = client();
  EXPECT_FALSE(run(server_relay_rtt_run(*c)));
  auto requests = service.requests();
  auto body = json::parse(requests.back().at("body").as_string());
  EXPECT_TRUE(body.at("rtts").as_object().contains("n0"));
  EXPECT_EQ(body.at("rtts").as_object().size(), 1u);
  std::string refused(body.at("fail").at("n1").as_string());
  // Node 1's value has the form of a digest and fails only when compared with the certificate, so
  // just the word is looked for. Node 2's value is no digest at all and has a fixed message.
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  EXPECT_EQ(body.at("fail").at("n2").as_string(), "bad certificate fingerprint");
  // Nothing reached the node with the wrong pin.
  for (const auto& r : requests) EXPECT_NE(r.at("path").as_string(), "/node/1/v1/ping");

  // The pin alone: no trusted roots given.
  auto base = service.base();
  auto alone = run(server_relay_http_step(
      {"p", "wss" + base.substr(5) + "/node/0/v1/relay", service.pin()}, std::nullopt));
  EXPECT_TRUE(alone.ok()) << alone.error().message();
  // White space around a digest is ignored, but one that lacks two characters is refused.
  EXPECT_EQ(http::certificate_pin_parse(" " + service.pin() + "\n").ok(), true);
  EXPECT_FALSE(http::certificate_pin_parse(service.pin().substr(2)).ok());
}

TEST_F(RelayRunTest, EmptyListReportsEmptyMaps) {
  auto c = client();
  // No nodes were configured, so the list is empty. The run then returns true, where runs with
  // relays return false, and it still posts its report with both maps present.
  EXPECT_TRUE(run(server_relay_rtt_run(*c)));
  auto requests = service.requests();
  EXPECT_EQ(requests.back().at("body").as_string(), R"({"rtts":{},"fail":{}})");
}

// The device's QUIC endpoint gets the QUIC relays, each pinned by its
// relay's digest; the list is asked for that endpoint once it has an id.
TEST_F(RelayRunTest, QuicRelaysReachTheEndpoint) {
  service.script({{"method", "GET"}, {"path", "/v1/relays"}, {"json", json::parse(R"({"relays":[
      {"id":"q","url":"wss://127.0.0.1:1/v1/relay","cert":"ab",
       "iroh":{"url":"https://127.0.0.1:1/","ticket":"","quic":7}},
      {"id":"r","url":"wss://127.0.0.1:1/v1/relay"}]})")}});
  std::vector<server::QuicRelay> handed;
  auto options = service.options(&clock);
  options.quic_relays = [&](std::vector<server::QuicRelay> quic) -> rt::Task<> {
    handed = std::move(quic);
    co_return;
  };
  std::string endpoint;
  // The id is read through a reference, so the assignment further down changes what the same
  // client asks for in its next run.
  options.quic_endpoint_id = [&] { return endpoint; };
  auto c =
      server::ServerClient::create(service.base(), "", crypto::identity_generate(), 1, {}, options);
  EXPECT_FALSE(run(server_relay_rtt_run(*c)));
  // Relay r has no iroh part and adds nothing. An empty ticket is kept as it is, and port 7 is in
  // range and unchanged.
  EXPECT_EQ(handed, (std::vector<server::QuicRelay>{{"https://127.0.0.1:1/", "", 7, "ab"}}));
  endpoint = "0a1b";
  EXPECT_TRUE(run(server_relay_rtt_run(*c)));  // the scripted list was answered once
  std::vector<std::string> asked;
  for (const auto& r : service.requests())
    if (r.at("path") == "/v1/relays") asked.push_back(std::string(r.at("query").as_string()));
  // While the id is empty the parameter is left out, so the first query is "" and not "iroh=".
  EXPECT_EQ(asked, (std::vector<std::string>{"", "iroh=0a1b"}));
}

TEST_F(RelayRunTest, GreetingsWithinAMinuteRunOnce) {
  auto c = client();
  auto trigger = std::make_shared<RttTrigger>();
  auto task = rt::spawn(rt::core_runtime().executor(), server_relay_rtt(c, trigger));
  // Polls for up to 500 times 10 ms, five seconds of real time, because the spawned task runs on
  // the runtime's executor and not in step with the test.
  auto eventually = [&](auto ready) {
    for (int i = 0; i < 500; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  trigger->set(1);
  // Waiting for the report as well as the list makes sure the first run is over before the clock
  // moves.
  ASSERT_TRUE(eventually(
      [&] { return list_calls() == 1 && service.calls().back() == "POST /v1/relays/rtt"; }));
  clock.advance(30s);
  trigger->set(2);
  // That no run starts can't be polled for, so the test gives a wrong one 200 ms of real time to
  // show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(list_calls(), 1);
  // 30 s and 30 s make the full minute since the first run, so the third greeting starts the
  // second run.
  clock.advance(30s);
  trigger->set(3);
  EXPECT_TRUE(eventually([&] { return list_calls() == 2; }));
  // The spawned task shares the client, whose options point at the fixture's clock, so it is
  // aborted before the fixture goes.
  task.abort();
}

}  // namespace
}  // namespace tamba::core::relay_rtt
