// The relay path end to end: the connect call to the stand-in service, the
// meeting on its link relay (pinned over TLS, or its own node with the
// service token), the link handshake with the stand-in computer through
// it, the verdict, and envelopes both ways; the meeting rules and the
// service's refusals with their texts.
#include <gtest/gtest.h>

#include "server/service_fixture.hpp"
#include "support/computer.hpp"
#include "tamba-core/service/relay_connect/relay_connect.hpp"
#include "tamba-core/service/relay_meet/relay_meet.hpp"

namespace tamba::core::relay_connect {
namespace {

using server::testing::run;
using server::testing::Service;
using tamba::testing::StandInComputer;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kComputerId = "COMPUTERSTUDIO01";

// Fixture whose identity is used both by client(), towards the service, and by target(), in the
// link handshake, so both sides meet one device. Each test gets a fresh fixture and so a new
// identity. SetUp fixes the language because the tests compare whole English texts.
struct RelayConnectTest : ::testing::Test {
  void SetUp() override { i18n::i18n_set_lang(i18n::Lang::en); }

  std::shared_ptr<server::ServerClient> client(const Service& service) {
    return server::ServerClient::create(service.base(), "", identity, 2, {},
                                        service.options(&rt::system_clock()));
  }
  dial::DialTarget target(const StandInComputer& computer) const {
    return dial::DialTarget{std::string(kComputerId), "Studio", identity,
                            secure::HandshakeMode::Connect, computer.key()};
  }
  static secure::HandshakePayload greeting() { return tamba::testing::phone_greeting(); }
  // The relay argument is only the name sent in the connect request. The node really dialled is
  // the one in the service's answer, so the default name never has to resolve.
  dial::RelayOutcome dial(Service& service, const StandInComputer& computer,
                          std::string relay = "wss://relay.example/v1/relay") {
    auto connect = relay_connect_for(client(service), std::move(relay));
    return run(dial::dial_relay(target(computer), greeting(), std::move(connect)));
  }
  // Returns a copy of the first recorded request to the path. With none, it records a failure and
  // returns an empty object, so a caller's at("body") then throws instead of reading a wrong
  // request.
  static json::object request_to(Service& service, std::string_view path) {
    for (const auto& r : service.requests())
      if (r.at("path").as_string() == path) return r.as_object();
    ADD_FAILURE() << "no request to " << path;
    return {};
  }

  // The service brings the computer to every meeting asked for with it.
  static void bring(Service& service, const StandInComputer& computer) {
    json::object computers;
    computers[kComputerId] = computer.addr().port;
    json::object config;
    config["computers"] = std::move(computers);
    service.config(std::move(config));
  }

  crypto::DeviceIdentity identity = crypto::identity_generate();
};

// Pings go out over the relay and the computer's Pongs come back.
rt::Task<std::vector<std::uint64_t>> ping_pong(secure::HandshakeOutcome& link, int count) {
  // All pings go out before the first read, with nonces from 101 up: a count of 3 sends 101, 102
  // and 103. EXPECT is used because ASSERT's plain return does not compile in a coroutine.
  for (int i = 1; i <= count; ++i) {
    proto::v1::Envelope ping;
    proto::v1::Ping body;
    body.nonce = 100 + static_cast<std::uint64_t>(i);
    ping.body.set_ping(body);
    auto sent = co_await secure::secure_send_envelope(link.channel.sender, ping, true);
    EXPECT_TRUE(sent.ok());
  }
  std::vector<std::uint64_t> pongs;
  // Envelopes that are not Pongs are skipped without being counted. A failed or ended receive
  // leaves the loop early, so the caller sees a short list and its comparison fails.
  while (pongs.size() < static_cast<std::size_t>(count)) {
    auto env = co_await secure_recv_envelope(link.channel.receiver);
    if (!env || !*env) break;
    if (const auto* pong = (*env)->body.pong()) pongs.push_back(pong->nonce);
  }
  co_return pongs;
}

TEST_F(RelayConnectTest, LinkThroughTheRelayCarriesEnvelopesBothWays) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "pinned relay over TLS" : "the service's own node");
    Service service(tls ? std::vector<std::string>{} : std::vector<std::string>{"--plain"});
    StandInComputer computer({"--result", "1", "--link"});
    bring(service, computer);
    // The service guesses a node when the caller names none: here the
    // caller names one over TLS, none without.
    service.config({{"relay_provisional", true}});
    const std::string named = tls ? "wss://relay.example/v1/relay" : "";

    // The expected node below is the service's base with its scheme swapped: substr drops the 5
    // letters of "https" or the 4 of "http", and "wss" or "ws" goes in front of the rest.
    auto out = dial(service, computer, named);
    ASSERT_TRUE(out.ok()) << out.error().text();
    // The link names the node the rendezvous gave, and whether it was guessed.
    EXPECT_EQ(out->node.relay,
              (tls ? "wss" : "ws") + service.base().substr(tls ? 5 : 4) + "/v1/relay");
    EXPECT_EQ(out->node.provisional, !tls);
    auto pongs = run(ping_pong(out->link, 3));
    EXPECT_EQ(pongs, (std::vector<std::uint64_t>{101, 102, 103}));
    EXPECT_FALSE(computer.until("PEER").empty());

    auto connect = request_to(service, "/v1/connect");
    // The relay key is sent even when no node is named, then holding an empty string.
    EXPECT_EQ(json::parse(connect.at("body").as_string()),
              json::value({{"peer_id", "COMPUTERSTUDIO01"}, {"relay", named}}));
    // The device's meeting: the first upgrade recorded (the computer's
    // side joins with its own id).
    std::string query;
    for (const auto& r : service.requests())
      if (r.at("path").as_string() == "/v1/relay" &&
          r.at("query").as_string().find(kComputerId) == std::string::npos) {
        query = std::string(r.at("query").as_string());
        break;
      }
    ASSERT_FALSE(query.empty());
    // rfind with position 0 can match only at the start, so this checks that the query begins with
    // the rendezvous token.
    EXPECT_EQ(query.rfind("token=rv-", 0), 0u) << query;
    // The two kinds of node get different proof of who is calling: a pinned node gets the device
    // id in "from" and must not be sent the service token, while the service's own node gets that
    // token in "auth".
    if (tls) {
      EXPECT_NE(query.find("&from=" + crypto::identity_device_id(identity)), std::string::npos);
      EXPECT_EQ(query.find("auth="), std::string::npos);
    } else {
      EXPECT_NE(query.find("&auth=tok-"), std::string::npos) << query;
    }
  }
}

TEST_F(RelayConnectTest, ComputerVerdictAndServiceRefusalsKeepTheirTexts) {
  // One way for a dial to fail. An empty text means that some error text is enough, and a case
  // without a code expects the error to carry none.
  struct Case {
    std::vector<std::string> computer;
    std::optional<json::object> reply;  // a scripted answer to the connect call
    std::string text;
    std::optional<std::uint32_t> code;
  };
  // A computer's verdict comes back with its number as the code: "7:disk full" gives code 7 and
  // the text after the colon, behind the name "Studio". Refusals by the service are told apart by
  // text alone and leave the code unset.
  const std::vector<Case> cases{
      {{"--result", "2"}, std::nullopt, "Studio unpaired this device", 2u},
      {{"--result", "7:disk full"}, std::nullopt, "Studio: disk full", 7u},
      {{},
       json::object{{"status", 409}, {"json", {{"error", "offline"}}}},
       "Studio is offline or not connected to the relay server yet",
       std::nullopt},
      {{},
       json::object{{"status", 403}, {"json", {{"error", "forbidden"}}}},
       "The relay server doesn't know about this pairing yet. It will once both devices connect "
       "to it.",
       std::nullopt},
      {{}, json::object{{"status", 200}, {"json", {{"relay", "wss://x"}}}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Service and computer are made anew for each case, so a scripted answer cannot reach the next
    // one.
    Service service;
    StandInComputer computer(c.computer);
    bring(service, computer);
    if (c.reply) {
      // The table is const, so the reply is copied before the method and path that it answers are
      // added.
      auto entry = *c.reply;
      entry["method"] = "POST";
      entry["path"] = "/v1/connect";
      service.script(std::move(entry));
    }
    auto out = dial(service, computer);
    ASSERT_FALSE(out.ok());
    if (c.text.empty()) {
      // A reply that is not a Rendezvous fails with the reader's error.
      EXPECT_FALSE(out.error().text().empty());
      EXPECT_FALSE(out.error().service);
      continue;
    }
    EXPECT_EQ(out.error().text(), c.text);
    EXPECT_EQ(out.error().code, c.code);
  }
}

TEST_F(RelayConnectTest, NodeWithAnotherCertificateIsRefusedBeforeAnyFrame) {
  Service service;
  StandInComputer computer({"--result", "1"});
  bring(service, computer);
  // Takes the port after the last colon of the service's base, so the node named is the running
  // TLS service itself. The connection is therefore answered, and what is wrong is the pin
  // scripted below.
  auto relay =
      "wss://127.0.0.1:" + service.base().substr(service.base().rfind(':') + 1) + "/v1/relay";
  service.script({{"method", "POST"},
                  {"path", "/v1/connect"},
                  {"json",
                   {{"token", "t1"},
                    {"relay", relay},
                    {"device_id", kComputerId},
                    {"relay_cert", std::string(64, 'a')}}}});
  auto out = dial(service, computer);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().text().find("certificate verify failed"), std::string::npos)
      << out.error().text();
  // The upgrade carries the meeting token in its query, so a node that fails the pin must not
  // receive that request at all.
  for (const auto& r : service.requests())
    EXPECT_NE(r.at("path").as_string(), "/v1/relay") << "the upgrade went out";
}

// The pairing driver's transport: a rendezvous it got itself, met on the
// relay, carrying the link handshake; a meeting refused keeps its text.
TEST_F(RelayConnectTest, PairingTransportOnARendezvous) {
  Service service;
  StandInComputer computer({"--result", "1"});
  bring(service, computer);
  auto c = client(service);
  // The empty last argument names no relay, which leaves the choice of node to the service.
  auto rv = run(server_connect_call(c, std::string(kComputerId), std::string()));
  ASSERT_TRUE(rv.ok()) << rv.error().describe();
  auto transport = run(relay_open(c, *rv));
  ASSERT_TRUE(transport.ok()) << transport.error().message();
  auto out = run(dial::dial_secure(std::move(*transport), target(computer), greeting()));
  EXPECT_TRUE(out.ok()) << (out ? "" : out.error().text());

  // Only the relay address changes in this copy. The certificate pin stays, which is why the text
  // is the one for a pinned node; without a pin, the plan test below expects the "on another
  // server" text.
  service_records::Rendezvous plain = *rv;
  plain.relay = "ws://127.0.0.1:1/v1/relay";
  auto refused = run(relay_open(c, plain));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "refusing an unencrypted relay node: ws://127.0.0.1:1/v1/relay");
}

TEST(RelayMeetPlan, UrlsAndRefusals) {
  auto c = server::ServerClient::create("https://svc.example:8443/", "c d",
                                        crypto::identity_generate(), 2, {});
  const std::string me = crypto::identity_device_id(c->identity());
  // url_or_error holds the full URL when the plan succeeds and the error message when it is
  // refused. token tells whether the service token is still to be supplied.
  struct Case {
    service_records::Rendezvous rv;
    std::string url_or_error;
    bool token = false;
  };
  // The fourth value is the certificate pin. With one, the URL gets "from", and the token is
  // percent-encoded: "a b/c" becomes "a%20b%2Fc". Without one, a node on the service's own host
  // and port, compared without regard to case, gets an "auth=" left empty for the token, and
  // another server gets neither. Unencrypted nodes are refused in both the pinned and the
  // other-server case.
  const std::vector<Case> cases{
      {{"a b/c", "wss://n1.example/v1/relay", "x", "ab", false},
       "wss://n1.example/v1/relay?token=a%20b%2Fc&from=" + me},
      {{"t", "ws://n1.example/v1/relay", "x", "ab", false},
       "refusing an unencrypted relay node: ws://n1.example/v1/relay"},
      {{"t", "wss://SVC.example:8443/v1/relay", "x", "", false},
       "wss://SVC.example:8443/v1/relay?token=t&auth=",
       true},
      {{"t", "ws://n2.example/v1/relay", "x", "", false},
       "refusing an unencrypted relay on another server: ws://n2.example/v1/relay"},
      {{"t", "wss://n2.example/v1/relay", "x", "", false}, "wss://n2.example/v1/relay?token=t"},
  };
  for (const auto& k : cases) {
    auto plan = relay_meet::relay_meet_plan(*c, k.rv);
    // A refused plan has no URL to check. If a case expected a URL, this comparison fails as well,
    // since the message differs from it.
    if (!plan) {
      EXPECT_EQ(plan.error().message(), k.url_or_error);
      continue;
    }
    EXPECT_EQ(plan->url, k.url_or_error);
    EXPECT_EQ(plan->needs_service_token, k.token);
    EXPECT_EQ(plan->pin.has_value(), !k.rv.relay_cert.empty());
  }
}

}  // namespace
}  // namespace tamba::core::relay_connect
