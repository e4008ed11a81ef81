// The actor against a stand-in computer on loopback: the real connect
// task, handshake and link tasks; the stand-in prints what it receives.
#include <gtest/gtest.h>

#include "client/linked.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using test::device_id_of;
using test::Linked;

// The dial waits for the computer's verdict after the handshake; without
// one it gives up after 5 s and no link reaches the actor.
TEST(EndToEnd, LinksOverTcpAsLanAndSendsResumeFirst) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  std::vector<std::string> seen;
  auto first = computer.until("ENVELOPE", &seen, 5s);
  std::string lines;
  for (auto& l : seen) lines += l + "\n";
  EXPECT_NE(first.find("body=resume"), std::string::npos) << lines;
  // The link's own pings may come between Resume and the Attach.
  std::string attach = computer.until("ENVELOPE", nullptr, 5s);
  while (attach.find("body=ping") != std::string::npos)
    attach = computer.until("ENVELOPE", nullptr, 5s);
  EXPECT_NE(attach.find("body=attach"), std::string::npos) << attach;
  auto online = client.peer_with_status(id, 2);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->path, "lan");
  EXPECT_EQ(online->name, "desk");
}

TEST(EndToEnd, RedialsALostLinkAndResumesFirstAgain) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--close-after", "0.3"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  ASSERT_FALSE(computer.until("CLOSING", nullptr, 5s).empty());
  // The retry waits 500 ms jittered; the second link starts with Resume too.
  ASSERT_FALSE(computer.until("OPEN mode=C", nullptr, 5s).empty());
  auto first = computer.until("ENVELOPE", nullptr, 5s);
  EXPECT_NE(first.find("body=resume"), std::string::npos) << first;
}

// A verdict or greeting that refuses the link: the status and the text the
// computer's entry shows.
struct Refusal {
  std::vector<std::string> args;
  std::uint8_t status;
  std::string text;  // empty: any non-empty text
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, GivesItsStatusAndText) {
  auto args = GetParam().args;
  args.insert(args.begin(), {"--link", "--name", "desk"});
  tamba::testing::StandInComputer computer(args);
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  auto failed = client.peer_with_status(id, GetParam().status);
  ASSERT_TRUE(failed.has_value());
  if (GetParam().text.empty()) {
    EXPECT_FALSE(failed->third.empty());
  } else {
    EXPECT_EQ(failed->third, GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Refused,
    ::testing::Values(Refusal{{"--protocol", "5"}, 7, ""},
                      Refusal{{"--result", "2"}, 4, "desk unpaired this device"},
                      Refusal{{"--result", "3"}, 3, "desk paused remote access"}));

TEST(EndToEnd, TakesTheAnnouncedFeaturesAndTheRename) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--name", "desk",
                                            "--features", "wake,files", "--rename", "Desk 2"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  auto online = client.peer_with_status(id, 2);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->features, (std::vector<std::string>{"wake", "files"}));
  EXPECT_EQ(online->address, "127.0.0.1:" + std::to_string(computer.addr().port));
  auto renamed =
      client.first<event::Peers>([&](const event::Peers& p) -> std::optional<PeerStatus> {
        for (auto& s : p.peers)
          if (s.device_id == id && s.name == "Desk 2") return s;
        return std::nullopt;
      });
  ASSERT_TRUE(renamed.has_value());
}

TEST(EndToEnd, KeepsTheWakeInfoTheComputerPushes) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--wake-info",
                                            "eth0,aabbccddeeff,192.168.7.5/24,192.168.7.255",
                                            "--network-wake", "3"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  auto state = client.first<event::WakeStateEv>(
      [&](const event::WakeStateEv& w) -> std::optional<wake::WakeState> {
        if (w.state.device_id == id && w.state.can_wake) return w.state;
        return std::nullopt;
      });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->network_wake, 3u);
  EXPECT_FALSE(state->wifi_only);
  auto row = client.setting("wake:" + id);
  ASSERT_TRUE(row.has_value());
  EXPECT_NE(row->find("aabbccddeeff"), std::string::npos) << *row;
}

TEST(EndToEnd, UnpairOverTheLinkNamesThisDevice) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1"});
  Linked client;
  const auto id = client.start(computer, "desk");
  client.open_session(id);
  ASSERT_TRUE(client.peer_with_status(id, 2).has_value());
  client.handle->unpair(id);
  std::vector<std::string> seen;
  auto line = computer.until("UNPAIR", &seen, 5s);
  std::string lines;
  for (auto& l : seen) lines += l + "\n";
  EXPECT_EQ(line, "UNPAIR device=" + crypto::identity_device_id(client.identity)) << lines;
  // The device then lets the link go: the computer reads to its end.
  EXPECT_FALSE(computer.until("CLOSED", nullptr, 5s).empty());
  auto gone = client.first<event::Peers>([&](const event::Peers& p) -> std::optional<bool> {
    for (auto& s : p.peers)
      if (s.device_id == id) return std::nullopt;
    return true;
  });
  EXPECT_TRUE(gone.has_value());
}

// A stream asked for before the computer is linked waits for the link the
// actor makes for it, then opens on it and carries the whole file.
rt::Task<std::size_t> file_bytes(rt::OneshotReceiver<calls::RemoteStreamResult> rx) {
  auto answer = rx.recv();
  auto answered = rt::timeout(10s, std::move(answer));
  auto opened = co_await std::move(answered);
  if (!opened.ok() || !opened.value() || !opened.value()->ok()) co_return 0;
  mux::StreamHandle stream = std::move(*opened.value()).value().stream;
  std::size_t bytes = 0;
  for (;;) {
    auto next = stream.recv();
    auto item = co_await std::move(next);
    if (auto* data = std::get_if<proto::Bytes>(&item)) bytes += data->size();
    if (std::holds_alternative<StreamEnd>(item)) co_return bytes;
  }
}

TEST(EndToEnd, StreamAskedForWithoutALinkOpensOnTheNextOne) {
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--features", "files"});
  Linked client;
  const auto id = client.start(computer, "desk");
  auto [tx, rx] = rt::oneshot<calls::RemoteStreamResult>();
  Open open = mux::stream_open_request("file", proto::Bytes::copy(std::string_view("1000")));
  client.handle->send(
      msg::RemoteStreamOpen{calls::RemoteStreamRequest{id, open, "files", std::move(tx)}});
  auto read = rt::block_on(client.runtime.executor(), rt::timeout(20s, file_bytes(std::move(rx))));
  ASSERT_TRUE(read.ok()) << "the stream did not end";
  EXPECT_EQ(read.value(), 1000u);
  EXPECT_FALSE(computer.until("OPENED stream=2147483648 service=file", nullptr, 5s).empty());
}

}  // namespace
}  // namespace tamba::core::client
