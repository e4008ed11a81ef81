// The opening frame and both handshakes against the stand-in computer over
// loopback TCP, then sealed frames both ways.
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "secure/run.hpp"
#include "support/computer.hpp"
#include "support/hex.hpp"
#include "support/standin.hpp"
#include "tamba-core/net/secure/handshake.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-i18n/lang.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using tamba::proto::Bytes;
using tamba::proto::v1::Envelope;
using tamba::testing::run_async;

using tamba::testing::unhex;

using Computer = tamba::testing::StandInComputer;

// Output lines up to and including the first that starts with `stop`.
std::vector<std::string> lines_until(Computer& c, std::string_view stop) {
  std::vector<std::string> lines;
  c.until(stop, &lines);
  return lines;
}

// Compares whole lines, so a line with further text after the wanted part does not count. It says
// nothing about the order of the lines or how often one appears.
bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  for (auto& l : lines)
    if (l == line) return true;
  return false;
}

// The first line that begins with the prefix; a match further inside a line does not count. With
// no such line the result is an empty string, which WrongComputerNeverSeesOurPayload relies on to
// show that a line is absent.
std::string line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return l;
  return {};
}

HandshakePayload greeting() { return tamba::testing::phone_greeting(); }

HandshakeResult<HandshakeOutcome> handshake(const Computer& c, tamba::crypto::DeviceIdentity id,
                                            HandshakePayload p, HandshakeMode mode,
                                            std::optional<ComputerKey> key,
                                            std::chrono::milliseconds limit = kHandshakeReadLimit) {
  // The lambda captures nothing and takes its data as parameters: parameters passed by value are
  // kept in the coroutine's frame, whereas captures would stay in the lambda object and have to
  // outlive each suspension.
  return run_async([](SocketAddr addr, tamba::crypto::DeviceIdentity id, HandshakePayload p,
                      HandshakeMode mode, std::optional<ComputerKey> key,
                      std::chrono::milliseconds limit)
                       -> boost::asio::awaitable<HandshakeResult<HandshakeOutcome>> {
    auto t = co_await tcp_connect_timeout(addr, std::chrono::seconds(2));
    if (!t) co_return std::move(t).error();
    co_return co_await secure_handshake(std::move(*t), std::move(id), std::move(p), mode, key,
                                        limit);
  }(c.addr(), std::move(id), std::move(p), mode, key, limit));
}

Envelope ping(std::uint64_t nonce) {
  Envelope e;
  tamba::proto::v1::Ping p;
  p.nonce = nonce;
  e.body.set_ping(p);
  return e;
}

TEST(Connect, SucceedsAndFramesFlowBothWays) {
  Computer c({"--echo", "--name", "Desk"});
  auto id = tamba::crypto::identity_generate();
  // The identity is passed by value and so copied here; the test still needs its public key
  // afterwards to check the PEER line. The key holds both halves, as a connect is made to a
  // computer already known.
  auto out = handshake(c, id, greeting(), HandshakeMode::Connect, c.key());
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->peer.ed25519, *c.key().ed25519);
  EXPECT_EQ(out->peer.x25519, c.key().x25519);
  EXPECT_EQ(out->peer_payload.device_name, "Desk");
  EXPECT_TRUE(out->sas.empty());
  EXPECT_FALSE(out->expected_proof.has_value());

  // A small message and one of four frames, both counted; one uncounted.
  Envelope big;
  tamba::proto::v1::StreamData data;
  data.data = Bytes(std::vector<std::uint8_t>(200000, 0x5a));
  big.stream = 9;
  big.body.set_stream_data(data);
  SecureChannel& ch = out->channel;
  // The channel goes in by reference because its totals are read after the coroutine has ended.
  // That holds up because run_async returns only once the exchange is over, while `out` still owns
  // the channel.
  run_async([](SecureChannel& ch, Envelope big) -> boost::asio::awaitable<void> {
    std::vector<std::pair<Envelope, bool>> sends{{ping(42), true}, {big, true}, {ping(7), false}};
    for (auto& [env, counted] : sends) {
      auto frames = secure_envelope_frames(ch.sender, env, counted);
      // Inside a coroutine only the EXPECT forms can be used: the ASSERT forms leave with a plain
      // return statement, which a coroutine may not contain.
      EXPECT_TRUE(frames.ok());
      EXPECT_TRUE((co_await secure_send_all(ch.sender.transport(), std::move(*frames))).ok());
      auto back = co_await secure_recv_envelope(ch.receiver);
      EXPECT_TRUE(back.ok() && back->has_value());
      // The condition is tested again because a failed EXPECT does not stop the loop. There are
      // two layers to look through: the result says whether receiving worked, and the optional
      // inside it whether an envelope came or the stream had ended.
      if (back.ok() && back->has_value()) {
        EXPECT_EQ(**back, env);
      }
    }
    // Closing our sending side tells the echoing computer that nothing more follows. The next
    // receive must then succeed with no envelope, which is how an orderly end differs from an
    // error. It also brings the CLOSED line awaited below.
    EXPECT_TRUE(ch.sender.transport().close_write().ok());
    auto end = co_await secure_recv_envelope(ch.receiver);
    EXPECT_TRUE(end.ok() && !end->has_value());
  }(ch, big));

  auto lines = lines_until(c, "CLOSED");
  EXPECT_TRUE(has_line(lines, "OPEN mode=C version=4"));
  EXPECT_TRUE(has_line(lines, "PEER ed=" + tamba::crypto::hex_encode(id.ed25519_public()) +
                                  " name=Test phone protocol=4 kind=2"));
  EXPECT_TRUE(has_line(lines, "BINDING ok"));
  EXPECT_TRUE(has_line(lines, "CODE seen=no"));
  EXPECT_TRUE(has_line(lines, "ENVELOPE stream=0 body=ping len=4"));
  EXPECT_TRUE(has_line(
      lines, "ENVELOPE stream=9 body=stream_data len=" + std::to_string(encoded_len(big))));
  // The echoed frames were counted on our side just as ours were on theirs,
  // less the uncounted ping.
  EXPECT_EQ(line_starting(lines, "TOTAL"),
            "TOTAL received=" + std::to_string(ch.sender.sent_total()));
  // The stand-in counts everything it sends: our uncounted ping comes back
  // as a counted frame of 21 bytes.
  EXPECT_EQ(ch.receiver.received_total(), ch.sender.sent_total() + 21);
}

struct PairCase {
  const char* name;
  std::string token_hex;  // template's pair token
  std::string typed;      // template's typed code
  std::string shown;      // code the computer displays
  char mode;
  int msg1;
  const char* proof;  // what the computer made of our proof
};

// An empty fixture that only brings in the parameter. The plain TEST further down that shares the
// name Pairing does not derive from it and has no GetParam.
class Pairing : public ::testing::TestWithParam<PairCase> {};

// Runs one pairing per case, then compares two views of it: what our side returned in `out` and
// what the computer printed. The SAS and the proof have to agree across both.
TEST_P(Pairing, SendsTheFirstMessageAndAgreesOnTheSas) {
  const PairCase& pc = GetParam();
  std::vector<std::string> args{"--result", "1:ok"};
  if (!pc.token_hex.empty()) args.insert(args.end(), {"--token", pc.token_hex});
  if (!pc.shown.empty()) args.insert(args.end(), {"--code", pc.shown});
  // The code is handed over just as typed, surrounding spaces included. The line CODE seen=no is
  // expected further down for the cases without a typed code as well.
  if (!pc.typed.empty()) args.insert(args.end(), {"--watch", pc.typed});
  Computer c(args);
  HandshakePayload p = greeting();
  if (!pc.token_hex.empty()) p.pair_token = Bytes(unhex(pc.token_hex));
  // No trimming here on purpose of the case with spaces: "  482913 " goes in as it is, and the
  // proof must still match a computer showing 482913. The handshake itself has to disregard those
  // spaces.
  p.pair_code = pc.typed;
  auto id = tamba::crypto::identity_generate();
  // Only the X25519 key is given. The Ed25519 key is left open, so the handshake has nothing to
  // compare it with and reports the one it learned, which the test then checks against the
  // computer's real key.
  auto out = handshake(c, id, p, HandshakeMode::Pair, ComputerKey{c.key().x25519, std::nullopt});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->peer.ed25519, *c.key().ed25519);
  auto result = run_async(secure_recv_envelope(out->channel.receiver));
  ASSERT_TRUE(result.ok() && result->has_value());
  const auto* hr = (*result)->body.handshake_result();
  // A fatal check, since the pointer is followed on the next line and again at the end. It points
  // into `result`, which therefore has to stay alive until the proofs are compared.
  ASSERT_NE(hr, nullptr);
  EXPECT_EQ(hr->status, 1);
  (void)out->channel.sender.transport().close_write();

  auto lines = lines_until(c, "CLOSED");
  EXPECT_TRUE(has_line(lines, std::string("OPEN mode=") + pc.mode + " version=4")) << pc.name;
  EXPECT_TRUE(has_line(lines, "MSG1 len=" + std::to_string(pc.msg1))) << pc.name;
  if (!pc.token_hex.empty()) {
    EXPECT_TRUE(has_line(lines, "TAG ok"));
  }
  EXPECT_TRUE(has_line(lines, "COMMIT ok"));
  EXPECT_TRUE(has_line(lines, "BINDING ok"));
  EXPECT_TRUE(has_line(lines, "CODE seen=no")) << pc.name;
  EXPECT_TRUE(has_line(lines, std::string("PROOF ") + pc.proof)) << pc.name;
  // The length is checked first so that two empty codes cannot pass as equal in the next
  // comparison.
  ASSERT_EQ(out->sas.size(), 6u);
  EXPECT_EQ(line_starting(lines, "SAS"), "SAS " + out->sas);
  // A proof exists only where the code decided the opening. "token wins over code" types 482913
  // but also carries a token, so it opens with P and must have no expected proof.
  if (std::string(pc.proof) == "none") {
    EXPECT_FALSE(out->expected_proof.has_value());
  } else {
    // The computer's proof matches what we expect only when the codes agree.
    ASSERT_TRUE(out->expected_proof.has_value());
    // A wrong code does not make the handshake fail. With 482914 typed against 482913 shown, `out`
    // is ok, the computer prints PROOF bad, and the difference shows only in this comparison.
    // Whoever calls the handshake must therefore compare the two proofs before accepting the
    // pairing.
    bool same = tamba::crypto::ct_equal(hr->pair_proof.span(), out->expected_proof->span());
    EXPECT_EQ(same, std::string(pc.proof) == "ok") << pc.name;
  }
}

// The cases cover the choice of opening: a token gives P with a first message of 64 bytes, a code
// alone gives Q with 65, and neither gives P with 32. A change to what the first message carries
// has to be followed here.
INSTANTIATE_TEST_SUITE_P(
    Handshake, Pairing,
    ::testing::Values(PairCase{"token", "0102030405060708", "", "", 'P', 64, "none"},
                      PairCase{"code", "", "482913", "482913", 'Q', 65, "ok"},
                      PairCase{"code with spaces", "", "  482913 ", "482913", 'Q', 65, "ok"},
                      PairCase{"wrong code", "", "482914", "482913", 'Q', 65, "bad"},
                      PairCase{"token wins over code", "0a0b", "482913", "", 'P', 64, "none"},
                      PairCase{"neither", "", "", "", 'P', 32, "none"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "code with
      // spaces" becomes code_with_spaces. The names must stay distinct after this replacement. The
      // cast is needed because isalnum is undefined for negative char values.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The reverse of the wrong code case: our proof convinces the computer, but its answer does not
// match what we expect. The handshake still succeeds, so the mismatch is visible only by comparing
// pair_proof with expected_proof.
TEST(Pairing, WrongResponderProofIsNotTheExpectedOne) {
  Computer c({"--code", "777111", "--result", "1", "--wrong-proof"});
  HandshakePayload p = greeting();
  p.pair_code = "777111";
  auto out = handshake(c, tamba::crypto::identity_generate(), p, HandshakeMode::Pair, std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto result = run_async(secure_recv_envelope(out->channel.receiver));
  ASSERT_TRUE(result.ok() && result->has_value() && (*result)->body.handshake_result());
  ASSERT_TRUE(out->expected_proof.has_value());
  EXPECT_FALSE(tamba::crypto::ct_equal((*result)->body.handshake_result()->pair_proof.span(),
                                       out->expected_proof->span()));
  EXPECT_TRUE(has_line(lines_until(c, "PROOF"), "PROOF ok"));
}

// How a failed handshake is told apart.
enum class Want { Refused, ByCodeUnknown, CodeNotProven, Protocol, Wrong, Plain };

struct FailCase {
  const char* name;
  std::vector<std::string> args;
  HandshakeMode mode;
  const char* code;  // typed code
  int key;  // 0 none, 1 the computer's, 2 right X25519 and another Ed25519, 3 another X25519
  Want want;
  std::string text;
  int limit_ms = 0;  // the read limit, when shorter than the usual one
};

class Failures : public ::testing::TestWithParam<FailCase> {};

TEST_P(Failures, HaveTheirTypeAndText) {
  const FailCase& fc = GetParam();
  Computer c(fc.args);
  // Stays empty for key 0, which pairing accepts but connecting does not, as the case
  // connect_without_key shows.
  std::optional<ComputerKey> key;
  if (fc.key == 1) key = c.key();
  // The X25519 key is the computer's own, so only the Ed25519 key of a freshly made identity is
  // left to reveal that this is another computer.
  if (fc.key == 2)
    key = ComputerKey{c.key().x25519, tamba::crypto::identity_generate().ed25519_public()};
  // The foreign key is derived from a new identity rather than made up, so it is a well-formed
  // X25519 key that merely belongs to someone else.
  if (fc.key == 3)
    key =
        ComputerKey{tamba::crypto::identity_public_keys(tamba::crypto::identity_generate()).x25519,
                    std::nullopt};
  HandshakePayload p = greeting();
  p.pair_code = fc.code;
  // Fixes the language before the handshake starts and for the rest of the test, since the
  // expected texts are English. It has to remain in scope until e.text() has been called.
  tamba::i18n::LangOverride en(tamba::i18n::Lang::en);
  auto limit = fc.limit_ms ? std::chrono::milliseconds(fc.limit_ms) : kHandshakeReadLimit;
  auto out = handshake(c, tamba::crypto::identity_generate(), p, fc.mode, key, limit);
  ASSERT_FALSE(out.ok()) << fc.name;
  const HandshakeError& e = out.error();
  // `as` gives null unless the error holds exactly the type asked for. The type is checked apart
  // from the text because a caller acts on the type, while the text is for display.
  switch (fc.want) {
    case Want::Refused:
      EXPECT_NE(e.as<PairRefused>(), nullptr) << fc.name;
      break;
    case Want::ByCodeUnknown:
      EXPECT_NE(e.as<PairByCodeUnknown>(), nullptr) << fc.name;
      break;
    case Want::CodeNotProven:
      EXPECT_NE(e.as<PairCodeNotProven>(), nullptr) << fc.name;
      break;
    case Want::Protocol:
      EXPECT_NE(e.as<OtherProtocol>(), nullptr) << fc.name;
      break;
    case Want::Wrong:
      EXPECT_NE(e.as<WrongComputer>(), nullptr) << fc.name;
      break;
    case Want::Plain:
      EXPECT_NE(e.as<tamba::Error>(), nullptr) << fc.name;
      break;
  }
  if (!fc.text.empty()) {
    EXPECT_EQ(e.text(), fc.text) << fc.name;
  }
}

// The same event is told apart by the opening. A hangup or silence after Q yields ByCodeUnknown,
// as the other side may not know pairing by code; after P or C it is a plain error. The silent
// cases set a limit of 200 ms so that they need not wait out the usual one. Protocols 5 and 3 lie
// on either side of our 4, and the text names the device that is behind.
INSTANTIATE_TEST_SUITE_P(
    Handshake, Failures,
    ::testing::Values(
        FailCase{"refused",
                 {"--refuse-pairing"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Refused,
                 "the other device takes no more pairing attempts"},
        FailCase{"refusal_and_more_is_noise",
                 {"--refusal-and-more"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Plain,
                 "malformed handshake message"},
        FailCase{"hangup_after_Q",
                 {"--hangup-after-opening"},
                 HandshakeMode::Pair,
                 "123456",
                 0,
                 Want::ByCodeUnknown,
                 "the other device hung up on pairing by code (an older version?)"},
        FailCase{"hangup_after_P",
                 {"--hangup-after-opening"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Plain,
                 "connection closed during handshake"},
        FailCase{"hangup_after_C",
                 {"--hangup-after-opening"},
                 HandshakeMode::Connect,
                 "",
                 1,
                 Want::Plain,
                 "connection closed during handshake"},
        FailCase{"silent_after_P",
                 {"--stall"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Plain,
                 "handshake timed out",
                 200},
        FailCase{"silent_after_C",
                 {"--stall"},
                 HandshakeMode::Connect,
                 "",
                 1,
                 Want::Plain,
                 "handshake timed out",
                 200},
        FailCase{"silent_after_Q",
                 {"--stall"},
                 HandshakeMode::Pair,
                 "123456",
                 0,
                 Want::ByCodeUnknown,
                 "the other device hung up on pairing by code (an older version?)",
                 200},
        FailCase{"payload_not_decoding",
                 {"--spoil", "payload"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Plain,
                 "bad handshake payload"},
        // A short key with a binding that cannot hold either: the key check comes first.
        FailCase{"short_ed25519",
                 {"--spoil", "ed25519"},
                 HandshakeMode::Connect,
                 "",
                 1,
                 Want::Plain,
                 "bad keys"},
        FailCase{"binding_other_key",
                 {"--spoil", "binding"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Plain,
                 "identity binding"},
        FailCase{"bad_pake",
                 {"--code", "123456", "--bad-pake"},
                 HandshakeMode::Pair,
                 "123456",
                 0,
                 Want::CodeNotProven,
                 "the other device does not know the pairing code"},
        FailCase{"protocol_5",
                 {"--protocol", "5"},
                 HandshakeMode::Connect,
                 "",
                 1,
                 Want::Protocol,
                 "Ovrel on this device is older. Update it to connect."},
        FailCase{"protocol_3",
                 {"--protocol", "3"},
                 HandshakeMode::Connect,
                 "",
                 1,
                 Want::Protocol,
                 "Ovrel on the other device is older. Update it there to connect."},
        FailCase{"protocol_none",
                 {"--protocol", "0"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Protocol,
                 "Ovrel on the other device is older. Update it there to connect."},
        FailCase{"no_nonce",
                 {"--no-nonce"},
                 HandshakeMode::Pair,
                 "",
                 0,
                 Want::Plain,
                 "pairing nonce missing"},
        FailCase{"connect_without_key",
                 {},
                 HandshakeMode::Connect,
                 "",
                 0,
                 Want::Plain,
                 "connect needs the peer key"},
        FailCase{"connect_other_identity",
                 {},
                 HandshakeMode::Connect,
                 "",
                 2,
                 Want::Wrong,
                 "this is not the paired computer"},
        FailCase{"qr_other_identity",
                 {},
                 HandshakeMode::Pair,
                 "",
                 2,
                 Want::Wrong,
                 "this is not the computer from the QR code"},
        FailCase{"qr_other_static",
                 {},
                 HandshakeMode::Pair,
                 "",
                 3,
                 Want::Wrong,
                 "this is not the computer from the QR code"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above checks only type and text; this one checks that the number announced by the
// other side reaches the caller in the error.
TEST(Failures, OtherProtocolCarriesTheirNumber) {
  Computer c({"--protocol", "5"});
  auto out =
      handshake(c, tamba::crypto::identity_generate(), greeting(), HandshakeMode::Connect, c.key());
  ASSERT_FALSE(out.ok());
  ASSERT_NE(out.error().as<OtherProtocol>(), nullptr);
  EXPECT_EQ(out.error().as<OtherProtocol>()->theirs, 5u);
}

// Compares the whole list rather than looking for single lines, so that any further output between
// the opening and the close, such as a MSG1 line, makes the test fail.
TEST(Failures, ConnectWithoutKeySendsOnlyTheOpening) {
  Computer c({});
  auto out = handshake(c, tamba::crypto::identity_generate(), greeting(), HandshakeMode::Connect,
                       std::nullopt);
  ASSERT_FALSE(out.ok());
  auto lines = lines_until(c, "CLOSED");
  EXPECT_EQ(lines, (std::vector<std::string>{"OPEN mode=C version=4", "CLOSED"}));
}

// Our payload shows up at the computer as a PEER line. With the right X25519 key and a foreign
// Ed25519 key, the handshake must stop after learning who answers and before sending who we are.
TEST(Failures, WrongComputerNeverSeesOurPayload) {
  Computer c({});
  ComputerKey other{c.key().x25519, tamba::crypto::identity_generate().ed25519_public()};
  auto out =
      handshake(c, tamba::crypto::identity_generate(), greeting(), HandshakeMode::Pair, other);
  ASSERT_FALSE(out.ok());
  auto lines = lines_until(c, "CLOSED");
  EXPECT_TRUE(line_starting(lines, "PEER").empty());
}

TEST(DirectSend, GoesOverTheFirstAddressThatAnswers) {
  Computer c({});
  // A loopback port with nobody listening: bound, then closed.
  boost::asio::ip::tcp::acceptor dead(tamba::testing::test_io(),
                                      {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The system picked the port, as 0 was asked for. The address has to be read before the acceptor
  // is closed, because a closed one no longer has a local endpoint and the call would throw.
  SocketAddr dead_addr{dead.local_endpoint().address(), dead.local_endpoint().port()};
  dead.close();
  // The dead address comes first, so the ping can arrive only if the failed attempt is followed by
  // the next one. No result is looked at here; the proof is the envelope the computer prints.
  run_async(secure_connect_addrs({dead_addr, c.addr()}, tamba::crypto::identity_generate(),
                                 greeting(), c.key(), ping(99)));
  auto lines = lines_until(c, "CLOSED");
  EXPECT_TRUE(has_line(lines, "ENVELOPE stream=0 body=ping len=4"));
}

}  // namespace
