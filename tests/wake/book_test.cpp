#include "tamba-core/engine/wake/book.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tamba-crypto/encoding.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tamba::core::wake;

pb::WakeInterface itf(std::string ipv4, std::uint32_t prefix, bool wifi = false) {
  pb::WakeInterface w;
  w.ipv4 = std::move(ipv4);
  w.prefix = prefix;
  w.wifi = wifi;
  return w;
}

pb::WakeInfo info(std::vector<pb::WakeInterface> itfs, std::uint32_t network_wake = 0) {
  pb::WakeInfo w;
  w.interfaces = std::move(itfs);
  w.network_wake = network_wake;
  return w;
}

// The actor as the book reads it, and a record of what the book's steps
// asked for.
struct FakeHost : WakeView {
  std::vector<Peer> peers;
  bool daemon = false;
  bool on_network = false;
  std::set<std::string> busy;  // connection attempts under way
  std::map<std::string, std::string> settings;
  int setting_writes = 0;
  std::vector<WakeState> events;
  std::vector<std::string> connects, requests;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays;
  int packet_runs = 0;

  std::vector<Peer> link_table() const override { return peers; }
  bool through_daemon() const override { return daemon; }
  bool connecting(const std::string& id) const override { return busy.count(id) != 0; }
  std::optional<std::string> setting(const std::string& key) override {
    auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  }
  bool same_network(const std::vector<pb::WakeInterface>&) override { return on_network; }

  void apply(WakeOut out) {
    for (auto& [key, value] : out.settings) {
      settings[key] = value;
      ++setting_writes;
    }
    for (auto& id : out.reconnect_soon) {
      delays.emplace_back(id, kWakeReconnectDelay);
      connects.push_back(id);
    }
    for (auto& id : out.connect) connects.push_back(id);
    for (auto& [id, req] : out.requests) requests.push_back(id);
    packet_runs += static_cast<int>(out.packets.size());
    for (auto& e : out.events) events.push_back(std::move(e));
  }

  Peer& peer(const std::string& id) {
    for (auto& p : peers)
      if (p.device_id == id) return p;
    throw std::runtime_error("no peer " + id);
  }
};

class WakeBookTest : public ::testing::Test {
 protected:
  WakeBookTest() {
    host.peers = {{"mac", "Studio", false, 1}, {"nas", "NAS", true, 1}, {"pc", "Den PC", true, 2}};
  }
  // Studio and the NAS share 192.168.1.0/24; the PC is on it too but is of
  // a kind that cannot wake others.
  void share_lan() {
    host.apply(book.store("mac", info({itf("192.168.1.20", 24)})));
    host.apply(book.store("nas", info({itf("192.168.1.30", 24)})));
    host.apply(book.store("pc", info({itf("192.168.1.40", 24)})));
    host.events.clear();
  }
  const WakeState& last() { return host.events.back(); }

  tamba::core::rt::ManualClock clock{1'000'000};
  FakeHost host;
  WakeBook book{clock, host};
};

TEST_F(WakeBookTest, WakeWithoutAnAttemptAnswersAtOnce) {
  host.apply(book.wake("nas"));  // its link is live
  EXPECT_EQ(last().state, "awake");
  EXPECT_FALSE(book.attempting("nas"));

  host.apply(book.wake("mac"));  // nothing known
  EXPECT_EQ(last().state, "failed");
  EXPECT_EQ(last().detail, "unknown");
  host.apply(book.store("mac", info({})));
  host.apply(book.wake("mac"));
  EXPECT_EQ(last().detail, "unknown");

  host.apply(book.store("mac", info({itf("10.0.0.5", 8)})));  // nobody shares it
  host.apply(book.wake("mac"));
  EXPECT_EQ(last().detail, "not_on_network");
  EXPECT_FALSE(book.attempting("mac"));
  EXPECT_TRUE(host.connects.empty());
}

TEST_F(WakeBookTest, AttemptAsksHelpersRepeatsAndExpires) {
  share_lan();
  host.on_network = true;
  host.apply(book.wake("mac"));
  ASSERT_TRUE(book.attempting("mac"));
  EXPECT_EQ(last().state, "waking");
  EXPECT_EQ(last().tried, (std::vector<std::string>{"phone", "NAS"}));
  EXPECT_EQ(last().deadline_ms, 1'000'000 + 90'000);
  EXPECT_EQ(host.requests, std::vector<std::string>{"nas"});  // not the kind-2 PC
  EXPECT_EQ(host.packet_runs, 1);
  EXPECT_EQ(host.connects, std::vector<std::string>{"mac"});
  EXPECT_EQ(host.delays.at(0).second, 500ms);

  // Ticks every 250 ms: a pass each 15 s, a connect each 3 s unless one runs.
  host.connects.clear();
  host.busy.insert("mac");
  for (int i = 0; i < 4 * 6; ++i) {  // 6 s: connects due at 0 and 3 s are skipped
    clock.advance(250ms);
    host.apply(book.check());
  }
  EXPECT_TRUE(host.connects.empty());
  host.busy.clear();
  for (int i = 0; i < 4 * 24; ++i) {  // to 30 s
    clock.advance(250ms);
    host.apply(book.check());
  }
  EXPECT_EQ(host.requests.size(), 3u);                                  // at 0, 15 and 30 s
  EXPECT_EQ(host.connects.size(), 8u);                                  // 6, 9, ..., 27 s
  EXPECT_EQ(last().tried, (std::vector<std::string>{"phone", "NAS"}));  // once each

  clock.advance(60s - 250ms);
  host.apply(book.check());
  EXPECT_EQ(last().state, "waking");
  clock.advance(250ms);
  host.apply(book.check());
  EXPECT_EQ(last().state, "failed");
  EXPECT_EQ(last().detail, "no_answer");
  EXPECT_FALSE(book.attempting("mac"));
}

TEST_F(WakeBookTest, LinkUpOrLeavingTheTableSettlesAsAwake) {
  share_lan();
  host.apply(book.wake("mac"));
  host.peer("mac").live = true;
  host.apply(book.check());
  EXPECT_EQ(last().state, "awake");
  EXPECT_TRUE(last().tried.empty());
  EXPECT_EQ(last().deadline_ms, 0);

  host.peer("mac").live = false;
  host.apply(book.wake("mac"));
  host.peers.erase(host.peers.begin());
  host.apply(book.check());
  EXPECT_EQ(last().state, "awake");
  const auto n = host.events.size();
  host.apply(book.settle_awake("mac"));  // no attempt left: nothing said
  EXPECT_EQ(host.events.size(), n);
}

TEST_F(WakeBookTest, NothingRepeatsOrExpiresThroughTheDaemon) {
  share_lan();
  host.apply(book.wake("mac"));
  host.daemon = true;
  const auto n = host.events.size();
  clock.advance(120s);
  host.apply(book.check());
  EXPECT_TRUE(book.attempting("mac"));
  EXPECT_EQ(host.events.size(), n);
  EXPECT_EQ(host.requests.size(), 1u);
}

TEST_F(WakeBookTest, PrefixesOutsideOneToThirtyNeverShareANetwork) {
  for (std::uint32_t prefix : {31u, 32u, 0u}) {
    host.requests.clear();
    host.apply(book.store("mac", info({itf("192.168.1.20", prefix)})));
    host.apply(book.store("nas", info({itf("192.168.1.20", prefix)})));
    host.apply(book.wake("mac"));
    EXPECT_EQ(last().detail, "not_on_network") << prefix;
    EXPECT_TRUE(host.requests.empty()) << prefix;
  }
}

TEST_F(WakeBookTest, FactsAreStoredOnceAndLoadedBack) {
  const auto facts = info({itf("192.168.1.20", 24, true), itf("10.1.1.1", 16, true)}, 3);
  host.apply(book.store("mac", facts));
  host.apply(book.store("mac", facts));
  EXPECT_EQ(host.setting_writes, 1);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(last().state, "");
  EXPECT_TRUE(last().can_wake);
  EXPECT_TRUE(last().wifi_only);
  EXPECT_EQ(last().network_wake, 3u);
  EXPECT_EQ(host.settings.at("wake:mac"), tamba::crypto::hex_encode(tamba::proto::encode(facts)));

  // A later store keeps the state text last shown.
  host.peer("mac").live = false;
  host.on_network = true;
  host.apply(book.wake("mac"));
  host.apply(book.store("mac", info({itf("192.168.1.21", 24)})));
  EXPECT_EQ(last().state, "waking");
  EXPECT_FALSE(last().wifi_only);

  // Load: good, upper-case, broken and forgotten values.
  FakeHost other;
  other.peers = {{"a", "A", false, 1},
                 {"b", "B", false, 1},
                 {"c", "C", false, 1},
                 {"d", "D", false, 1},
                 {"e", "E", false, 1}};
  const auto hex = tamba::crypto::hex_encode(tamba::proto::encode(facts));
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  other.settings = {{"wake:a", hex}, {"wake:b", upper}, {"wake:c", "zz"}, {"wake:d", ""}};
  WakeBook loaded(clock, other);
  other.apply(loaded.load());
  ASSERT_EQ(other.events.size(), 5u);
  const bool want[] = {true, false, false, false, false};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(other.events[i].state, "");
    EXPECT_EQ(other.events[i].can_wake, want[i]) << other.events[i].device_id;
  }
}

TEST_F(WakeBookTest, SameStateIsShownOnceAndPublishAllRepeats) {
  share_lan();
  host.apply(book.wake("nas"));
  host.apply(book.wake("nas"));
  EXPECT_EQ(host.events.size(), 1u);
  host.apply(book.publish_all());
  EXPECT_EQ(host.events.size(), 1u + 3u);  // every computer with a state

  host.apply(book.forget("nas"));
  EXPECT_EQ(host.settings.at("wake:nas"), "");
  host.events.clear();
  host.apply(book.publish_all());
  EXPECT_EQ(host.events.size(), 2u);
  host.apply(book.wake("nas"));
  EXPECT_EQ(last().state, "awake");
  EXPECT_FALSE(last().can_wake);
}

TEST(WakeStatusTexts, KeepAwakeAndLid) {
  tamba::i18n::LangOverride en(tamba::i18n::Lang::en);
  auto reason = [](std::string kind, std::string session_id, std::string session,
                   std::string device = "") {
    pb::AwakeReason r;
    r.kind = std::move(kind);
    r.session_id = std::move(session_id);
    r.session = std::move(session);
    r.device = std::move(device);
    return r;
  };
  struct Case {
    std::vector<pb::AwakeReason> reasons;
    std::string want;
  };
  const Case holding[] = {
      {{}, ""},
      {{reason("reachable", "", "")}, "Always reachable"},
      {{reason("lid", "", "")}, "The lid is closed"},
      {{reason("working", "s1", "build")}, "build is working"},
      {{reason("waiting", "s1", "")}, "s1 is waiting for you"},
      {{reason("viewing", "s1", "build", "Pixel")}, "Pixel is viewing build"},
      {{reason("viewing", "s1", "build")}, "A device is viewing build"},
      {{reason("other", "s2", "")}, "s2 has been writing output"},
      {{reason("working", "s1", "build"), reason("lid", "", ""), reason("reachable", "", "")},
       "build is working, and 2 more"},
  };
  for (const auto& c : holding) {
    pb::Power p;
    p.holding = true;
    p.reasons = c.reasons;
    EXPECT_EQ(keep_awake_status(p), std::make_pair(true, c.want));
  }
  const std::pair<std::string, std::string> blocked[] = {
      {"off", "Off"},
      {"paused", "Remote access is paused"},
      {"failed", "The system refused (denied)"},
      {"battery", "Running on battery"},
      {"no_devices", "No devices are paired yet"},
      {"", "Nothing is in progress"},
      {"strange", "Nothing is in progress"},
  };
  for (const auto& [code, want] : blocked) {
    pb::Power p;
    p.blocked = code;
    p.error = "denied";
    EXPECT_EQ(keep_awake_status(p), std::make_pair(false, want)) << code;
  }
  const std::pair<std::string, std::string> lid[] = {
      {"", ""},
      {"off", ""},
      {"hot", "The computer is too hot"},
      {"auth", "Not allowed yet: turn this off and on again"},
      {"no_lid", "This computer has no lid"},
      {"low_battery", "Battery below 10%"},
      {"failed", "The system refused (stuck)"},
      {"battery", "Running on battery"},
      {"strange", ""},
  };
  for (const auto& [code, want] : lid) {
    pb::Power p;
    p.lid_blocked = code;
    p.lid_error = "stuck";
    EXPECT_EQ(lid_status(p), std::make_pair(false, want)) << code;
  }
  pb::Power p;
  p.lid_holding = true;
  p.lid_blocked = "hot";
  EXPECT_EQ(lid_status(p), std::make_pair(true, std::string()));

  tamba::i18n::LangOverride zh(tamba::i18n::Lang::zh);
  pb::Power z;
  EXPECT_EQ(keep_awake_status(z).second, "没有进行中的工作");
}

}  // namespace
