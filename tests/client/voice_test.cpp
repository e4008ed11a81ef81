// What the engine gives voice: host candidates with their voice flag and
// latency, and a sleeping computer woken when a voice stream is opened.
#include "fixture.hpp"

namespace tamba::core::client::test {
namespace {

// Drives the client actor with messages and checks what it does for voice. Links come up with the
// feature list of their hello, a heard message adds a round trip, and a oneshot channel brings
// back the snapshots. The second test takes a link down, opens a remote stream to that computer
// and looks for the wake state and the recorded wake.
TEST_F(ActorTest, VoiceCandidatesCarryTheVoiceFlagAndTheMeasuredRoundTrip) {
  const auto off = pair_computer("off", 1);
  const auto on = pair_computer("on", 2);
  const auto unsaid = pair_computer("unsaid", 3);
  make();
  // An explicit voice_off wins over voice, and a list with neither leaves the flag unset instead
  // of false.
  const std::pair<std::string, std::vector<std::string>> links[] = {
      {off, {"voice", "voice_off"}}, {on, {"voice"}}, {unsaid, {"files"}}};
  for (const auto& [id, features] : links) {
    auto l = new_link("lan");
    l->hello.features = features;
    handle(msg::LinkReady{id, l});
  }
  handle(msg::LinkHeard{on, epoch_of(on), 0, 42});
  auto [tx, rx] = rt::oneshot<std::vector<LinkSnapshot>>();
  handle(msg::VoiceHost{std::move(tx)});
  auto got = rt::block_on(executor(), rx.recv());
  ASSERT_TRUE(got.has_value());
  std::map<std::string, LinkSnapshot> by_id;
  for (auto& s : *got) by_id[s.device_id] = s;
  EXPECT_EQ(by_id.at(off).voice, std::optional<bool>(false));
  EXPECT_EQ(by_id.at(on).voice, std::optional<bool>(true));
  EXPECT_EQ(by_id.at(unsaid).voice, std::nullopt);
  EXPECT_EQ(by_id.at(on).rtt_ms, 42u);
  EXPECT_EQ(by_id.at(off).rtt_ms, 0u);  // nothing measured yet
}

TEST_F(ActorTest, OpeningAVoiceStreamWakesASleepingComputer) {
  const auto id = pair_computer("desk", 10);
  make();
  const auto e = link(id);
  tell_wake_info(id, e);
  handle(msg::LinkDown{id, e});
  rec_->same_network = true;
  // Drops the events of the set-up, so a wake state found below comes from opening the stream.
  clear_events();
  auto [tx, rx] = rt::oneshot<calls::RemoteStreamResult>();
  calls::RemoteStreamRequest request;
  request.device_id = id;
  request.open.service = "voice.recognize";
  request.feature = "voice";
  request.reply = std::move(tx);
  handle(msg::RemoteStreamOpen{std::move(request)});
  auto w = events<event::WakeStateEv>();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back().state.state, "waking");
  EXPECT_FALSE(rec_->wol.empty());
}

}  // namespace
}  // namespace tamba::core::client::test
