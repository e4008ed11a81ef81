// The link table by itself under the manual clock: the retry schedule by
// the computer's state, the direct candidates, what a tick and a network
// change ask for.
#include <gtest/gtest.h>

#include <algorithm>

#include "tamba-core/engine/client/link_table.hpp"

namespace tamba::core::client {

// The table's own state as its tests set it up and look at it.
struct LinkTableSeam {
  // Returns the entry already there when the id was added before, since try_emplace leaves an
  // existing one untouched. Tests keep the reference and read through it what later table calls
  // changed.
  static LinkEntry& add(LinkTable& t, const std::string& id) {
    return t.map_.try_emplace(id).first->second;
  }
  // Dereferences what the table's own edit returns without a check, so the id has to be added
  // first.
  static LinkEntry& edit(LinkTable& t, const std::string& id) { return *t.edit(id); }
  // Sets the mode without the messages and dials that watch_mode_set answers with, so a test can
  // make computers wanted and then look at one step alone.
  static void watch_mode(LinkTable& t, std::uint32_t mode) { t.watch_mode_ = mode; }
  // The time from which a direct attempt is next allowed, by computer. Tests fill it to see which
  // steps lift the wait by removing the entry.
  static std::map<std::string, rt::Clock::TimePoint, std::less<>>& cooldowns(LinkTable& t) {
    return t.direct_cooldowns_.next_allowed;
  }
};

namespace {

using namespace std::chrono_literals;

// Jitter at its lowest: every wait is half its nominal length.
struct Lowest final : rt::Random {
  // Fixed bytes in place of random ones make each wait an exact number that can be compared: a
  // nominal 500 ms is always 250 ms here.
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
};

// A table with the clock and random source it refers to. They are declared before it, so they are
// built first and destroyed last. The busy callback captures this, so a Table has to stay where it
// was built.
struct Table {
  rt::ManualClock clock;
  Lowest random;
  bool busy = false;
  LinkTable table;
  LinkEntry& edit(const std::string& id) { return LinkTableSeam::edit(table, id); }
  void watch_mode(std::uint32_t mode) { LinkTableSeam::watch_mode(table, mode); }
  std::map<std::string, rt::Clock::TimePoint, std::less<>>& cooldowns() {
    return LinkTableSeam::cooldowns(table);
  }
  // The callback gives the one busy flag for whatever id is asked about, so busy = true makes
  // every computer wanted even at watch mode 0. With neither set, nothing is wanted and no retry
  // is scheduled.
  explicit Table(bool desktop = false)
      : table(LinkSettings{desktop, 2, "phone", 2, {}}, clock, random,
              LinkTable::Asks{[this](const std::string&) { return busy; }, {}}) {}

  LinkEntry& add(std::string id) {
    LinkEntry& e = LinkTableSeam::add(table, id);
    e.device_id = std::move(id);
    e.name = "desk";
    return e;
  }
  // Only the sending half is kept; the receiving half ends with this statement. That is enough
  // where a test just needs the entry to count as linked. The drain test below needs the other
  // half alive and makes its own pair.
  static void linked(LinkEntry& e, bool quic = false) {
    e.link = pace::link_inputs_new(16).first;
    e.over_quic = quic;
  }
  // Reads next_attempt unchecked, so it is only for a computer that has an attempt scheduled.
  std::chrono::milliseconds next_wait(const std::string& id) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*table.entry(id)->next_attempt -
                                                                 clock.now());
  }
};

// Keeps the order of the jobs, so comparing the result also checks which computer is dialled
// first.
std::vector<std::string> ids(const std::vector<ConnectJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.device_id);
  return out;
}

// The nominal waits are twice those listed. A reachable computer doubles from 500 ms to a cap of
// 10 s, one away at the service from 60 s to a cap of 5 min, and an offline phone waits 5 min from
// the first retry on.
TEST(LinkTable, RetriesWaitLongerByTheComputersState) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    // With server set and no presence told, the service has not reported the computer online, and
    // that is what makes it count as away.
    bool watching, server, offline;
    std::vector<ms> waits;  // each after the jitter, which halves it here
  } cases[] = {
      {"reachable", true, false, false, {250ms, 500ms, 1s, 2s, 4s, 5s, 5s}},
      {"away at the service", true, true, false, {30s, 60s, 120s, 150s, 150s}},
      {"offline", true, false, true, {150s, 150s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.add("A");
    t.watch_mode(c.watching ? 1 : 0);
    t.table.set_server_connected(c.server);
    t.table.set_network(!c.offline);
    for (const auto wait : c.waits) {
      // The clock stands still between calls, so each one replaces the attempt scheduled before it
      // and the wait shows only how the backoff grew.
      t.table.schedule_retry("A");
      EXPECT_EQ(t.next_wait("A"), wait);
    }
  }
  // Nothing wants it: no attempt at all.
  Table t;
  // An attempt is due beforehand, so the check shows that schedule_retry clears it and does not
  // merely leave the field unset.
  t.add("A").next_attempt = t.clock.now();
  t.table.schedule_retry("A");
  EXPECT_FALSE(t.table.entry("A")->next_attempt);
}

TEST(LinkTable, CandidatesAreNearbyThenTypedThenLastKnownEachOnce) {
  Table t;
  LinkEntry& e = t.add("A");
  e.manual_addrs = {"desk.lan:7000", "10.0.0.2:7000"};
  e.last_addr = " 10.0.0.2:7000 ,192.168.1.9:7000,not an address";
  t.table.set_nearby({{"A", "desk", {" 10.0.0.3:7000 ", "10.0.0.3:99999", "10.0.0.2:7000"}, false},
                      {"B", "attic", {"10.0.0.4:7000"}, false}});
  EXPECT_EQ(t.table.direct_candidates(e),
            (std::vector<std::string>{"10.0.0.3:7000", "10.0.0.2:7000", "desk.lan:7000",
                                      "192.168.1.9:7000"}));
}

TEST(LinkTable, ATickGivesUpUnansweredLinksAndStartsTheAttemptsDue) {
  Table t;
  t.watch_mode(1);
  Table::linked(t.add("silent"));
  // A deadline equal to now has already passed, and likewise an attempt time equal to now is due;
  // one second later is neither.
  t.edit("silent").answer_deadline = t.clock.now();
  Table::linked(t.add("answering"));
  t.edit("answering").answer_deadline = t.clock.now() + 1s;
  t.add("due").next_attempt = t.clock.now();
  t.add("later").next_attempt = t.clock.now() + 1s;

  LinksOut out = t.table.tick();
  EXPECT_EQ(out.lost, std::vector<std::string>{"silent"});
  EXPECT_EQ(ids(out.connects), std::vector<std::string>{"due"});
  EXPECT_TRUE(out.publish);
  // The tick marks the entry as connecting when it hands out the job, before anyone runs it. This
  // mark is what keeps the next connect_start from dialling twice.
  EXPECT_TRUE(t.table.entry("due")->connecting);
  EXPECT_EQ(t.table.entry("due")->status, 1);
  // A running attempt is not doubled; a desktop starts none.
  EXPECT_TRUE(t.table.connect_start("due").connects.empty());
  Table desktop(true);
  desktop.watch_mode(1);
  desktop.add("A");
  EXPECT_TRUE(desktop.table.connect_start("A").connects.empty());
}

TEST(LinkTable, ANetworkChangeAsksQuicLinksAndGivesUpTheOthers) {
  Table t;
  // Makes the unlinked computer wanted, so that the end of the sweep dials it.
  t.busy = true;
  Table::linked(t.add("quic"), true);
  Table::linked(t.add("tcp"));
  t.add("unlinked");
  // A sweep that found something waits 15 s for the next ...
  EXPECT_TRUE(t.table.lan_sweep_step([] { return true; }).sweep);
  EXPECT_EQ(ids(t.table.lan_sweep_done({"10.0.0.2:7000"}).connects),
            std::vector<std::string>{"unlinked"});
  EXPECT_EQ(t.table.sweep().next() - t.clock.now(), 15s);
  // ... but a new network is looked at within 3 s, from nothing.
  LinksOut out = t.table.network_changed();
  // QUIC can carry a connection over to a new local address, so that link is asked with a ping and
  // has 8 s to answer. A TCP connection is tied to its old address and is given up at once.
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(out.send[0].first, "quic");
  EXPECT_TRUE(out.send[0].second.body.ping());
  EXPECT_EQ(*t.table.entry("quic")->answer_deadline - t.clock.now(), 8s);
  // The unlinked computer is listed too: it has no link, but the attempt started after the sweep
  // was still running on the old network.
  EXPECT_EQ(out.lost, (std::vector<std::string>{"tcp", "unlinked"}));
  EXPECT_EQ(t.table.sweep().next() - t.clock.now(), 3s);
  EXPECT_TRUE(t.table.sweep().last().empty());
}

TEST(LinkTable, ARecheckPingsLinksAndGivesUpSilentOnes) {
  Table t;
  t.busy = true;
  // Moves on from the start so that there is room for last-heard times before now.
  t.clock.advance(20s);
  Table::linked(t.add("heard"));
  t.edit("heard").last_heard_ms = t.clock.now_ms() - 1'000;
  t.edit("heard").rtt_ms = 100;
  Table::linked(t.add("silent"));
  // One millisecond past the limit, the least silence that gives a link up without asking it
  // first.
  t.edit("silent").last_heard_ms = t.clock.now_ms() - kRecheckSilentMs - 1;
  // A long backoff on a wanted computer without a link. The recheck makes its attempt due now and
  // brings the backoff down to kLostBackoff, so that a failure is soon followed by another try.
  t.add("wanted").backoff = 8s;
  LinksOut out = t.table.recheck();
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(out.send[0].first, "heard");
  EXPECT_EQ(*t.table.entry("heard")->answer_deadline - t.clock.now(), 2200ms);
  EXPECT_EQ(out.lost, std::vector<std::string>{"silent"});
  EXPECT_EQ(t.table.entry("wanted")->next_attempt, t.clock.now());
  EXPECT_EQ(t.table.entry("wanted")->backoff, kLostBackoff);
  // Asked again before the answer: no second ping.
  EXPECT_TRUE(t.table.recheck().send.empty());
}

TEST(LinkTable, AGivenUpLinkMakesWhatItStillReportsStale) {
  Table t;
  LinkEntry& e = t.add("A");
  Table::linked(e);
  // give_up moves the epoch on from 4 to 5. A late report of the old link still carries 4 and is
  // refused, while one carrying 5 takes down the link set afterwards. Without that step the old
  // link's end would tear down its successor.
  e.epoch = 4;
  e.answer_deadline = t.clock.now();
  e.backoff = 8s;
  t.watch_mode(1);
  const auto was = t.table.give_up("A");
  ASSERT_TRUE(was);
  EXPECT_TRUE(was->had_link && was->wanted);
  EXPECT_FALSE(e.link || e.answer_deadline);
  EXPECT_EQ(e.backoff, kLostBackoff);
  EXPECT_FALSE(t.table.link_down("A", 4));  // the old link's own report
  Table::linked(e);
  EXPECT_TRUE(t.table.link_down("A", 5));
  EXPECT_FALSE(e.link);
  EXPECT_FALSE(t.table.give_up("nobody"));
}

// A relay link gives way to a lan or direct one, but not the other way round, and a link on an
// equal route does not replace the current one unless it is a relay pick.
TEST(LinkTable, ANewLinkIsTakenOnlyWhenItIsBetter) {
  struct Case {
    const char* current;  // nullptr: no link
    bool current_quic;
    const char* route;
    bool pick;
    bool taken;
  } cases[] = {
      {nullptr, false, "relay", false, true},    {"relay", false, "lan", false, true},
      {"relay", false, "direct", false, true},   {"lan", false, "relay", false, false},
      {"direct", false, "direct", false, false}, {"relay", false, "relay", false, false},
      {"relay", false, "relay", true, true},  // a relay pick moves a relay link
      {"relay", true, "relay", true, false},  // but not a QUIC one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current ? c.current : "none") + " -> " + c.route);
    Table t;
    LinkEntry& e = t.add("A");
    if (c.current) {
      Table::linked(e, c.current_quic);
      e.path = c.current;
    }
    // A direct wait is running in each case. Taking the new link lifts it, and refusing the link
    // leaves it as it was.
    t.cooldowns()["A"] = t.clock.now() + 20s;
    NewLink link;
    link.route = c.route;
    link.relay_pick = c.pick;
    EXPECT_EQ(t.table.link_wanted("A", link), c.taken);
    EXPECT_EQ(t.cooldowns().count("A"), c.taken ? 0u : 1u);
  }
}

TEST(LinkTable, AFailedAttemptSetsTheStateAndAnswersWhatWaited) {
  struct Case {
    // Number 3 gives paused and 2 not_paired, each with its own status. With -1 the code is
    // unreachable, and a version mismatch shows only in the status: 7 for peer protocol 4, 6 for
    // protocol 3.
    std::int64_t error_number;
    bool version_mismatch;
    std::uint32_t peer_protocol;
    std::uint8_t status;
    const char* code;
  } cases[] = {
      {3, false, 0, 3, "paused"},       {2, false, 0, 4, "not_paired"},
      {-1, false, 0, 0, "unreachable"}, {-1, true, 4, 7, "unreachable"},
      {-1, true, 3, 6, "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + std::to_string(c.status));
    Table t;
    LinkEntry& e = t.add("A");
    e.connecting = true;
    // Two spawns and a session watch are waiting, which makes three events: a SpawnResult for each
    // spawn, then an empty session list for the watch. The queue is emptied so that a later
    // failure does not answer the same spawns again.
    e.queued_spawns.resize(2);
    e.watch_state.emplace();
    std::string code;
    const LinksOut out = t.table.connect_failed(
        {"A", "no way", "", c.error_number, c.version_mismatch, c.peer_protocol}, code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.status_text, "no way");
    EXPECT_FALSE(e.connecting);
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(std::get<event::SpawnResult>(out.events[1]).code, "unreachable");
    EXPECT_TRUE(std::get<event::SessionListEv>(out.events[2]).sessions.empty());
    EXPECT_TRUE(e.queued_spawns.empty());
  }
  Table t;
  std::string code;
  // A failure for a computer that is not in the table answers nobody and leaves the code empty.
  EXPECT_TRUE(t.table.connect_failed({"nobody", "x", "", -1, false, 0}, code).events.empty());
  EXPECT_TRUE(code.empty());
}

}  // namespace
TEST(LinkTable, PresenceAtTheServiceStartsWhatIsWantedAndKeepsWhySleeping) {
  struct Case {
    const char* name;
    bool linked, wanted, online;
    std::string asleep;
    bool attempt, publish;
    std::string shown_asleep;
  } cases[] = {
      {"online and wanted", false, true, true, "", true, true, ""},
      {"online, not wanted", false, false, true, "", false, false, ""},
      {"online, already linked", true, true, true, "", false, false, ""},
      {"away asleep", false, true, false, "battery", false, true, "battery"},
      {"away", false, true, false, "", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.table.set_server_connected(true);
    t.watch_mode(c.wanted ? 1 : 0);
    LinkEntry& e = t.add("A");
    if (c.linked) Table::linked(e);
    // Longer than the first backoff, so that a reset by the attempt can be seen.
    e.backoff = 4s;
    // An older reason for sleeping comes first, so each case shows it being replaced or cleared:
    // "battery" takes its place, and an empty reason removes it.
    t.table.presence_greeting({}, {{"A", "lid closed"}});
    t.table.peer_endpoint("A", "1.2.3.4:5", "relay");
    LinksOut out = t.table.presence("A", c.online, c.asleep);
    EXPECT_EQ(out.connects.size(), c.attempt ? 1u : 0u);
    EXPECT_EQ(out.publish, c.publish);
    EXPECT_EQ(t.table.online("A"), c.online);
    EXPECT_EQ(t.table.asleep("A"), c.shown_asleep);
    // Going away forgets the endpoint; coming online keeps it.
    EXPECT_EQ(t.table.p2p_addrs().count("A"), c.online ? 1u : 0u);
    if (c.attempt) {
      EXPECT_EQ(t.table.entry("A")->backoff, kFirstBackoff);
    }
  }
}

// Each measured round trip is kept (at least 1 ms); it is worth showing
// when it is the first, or moved by 10 ms and a fifth of the last one.
// Another link's measure is not taken.
TEST(LinkTable, RoundTripsAreKeptAndShownWhenTheyMovedEnough) {
  // From 100, a measure of 115 has moved by more than 10 ms but by less than a fifth, 20 ms, so it
  // is kept and not shown. 120 has moved by exactly 20 ms and is shown. The leading 0 is kept as
  // 1.
  Table t;
  Table::linked(t.add("A"));
  t.edit("A").epoch = 2;
  struct Case {
    std::uint32_t rtt;
    bool shown;
    std::uint32_t kept;
  } cases[] = {
      {0, true, 1}, {100, true, 100}, {115, false, 115}, {100, false, 100}, {120, true, 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(t.table.round_trip("A", 2, 0, c.rtt), c.shown) << c.rtt;
    EXPECT_EQ(t.table.entry("A")->rtt_ms, c.kept) << c.rtt;
  }
  // Epoch 1 is not the link's epoch 2, so even a large move changes nothing.
  EXPECT_FALSE(t.table.round_trip("A", 1, 0, 500));
  EXPECT_EQ(t.table.entry("A")->rtt_ms, 120u);
}

// The retries after an attempt started by a step go from the backoff that
// step set.
TEST(LinkTable, AnAttemptStartedWithABackoffRetriesFromIt) {
  Table t;
  t.watch_mode(1);
  // If connect_with left this 8 s in place, the retry would come after 4 s and not after half of
  // kFirstBackoff. The failure in between must not change the backoff either.
  t.add("A").backoff = 8s;
  EXPECT_EQ(ids(t.table.connect_with("A", kFirstBackoff).connects), std::vector<std::string>{"A"});
  std::string code;
  (void)t.table.connect_failed(msg::ConnectFailed{"A", "no", "", -1, false, 0}, code);
  t.table.schedule_retry("A");
  EXPECT_EQ(t.next_wait("A"), kFirstBackoff / 2);  // the jitter halves it here
  EXPECT_TRUE(t.table.connect_with("stranger", 1s).connects.empty());
}

// A watch mode is told to each linked computer once; the reachable idle
// ones are dialled, the ones away at the service get a retry; the desktop
// dials nobody.
TEST(LinkTable, TheWatchModeIsToldToTheLinkedAndDialsTheIdle) {
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "desktop" : "phone");
    Table t(desktop);
    t.table.set_server_connected(true);
    // Idle and busy are online at the service, so idle can be dialled at once while busy is passed
    // over for its running attempt. Away is not named here, which is why it only gets a retry.
    t.table.presence_greeting({"idle", "busy"}, {});
    Table::linked(t.add("linked"));
    t.add("idle").backoff = 4s;
    t.add("busy").connecting = true;
    t.add("away");
    LinksOut out = t.table.watch_mode_set(1);
    ASSERT_EQ(out.send.size(), 1u);
    EXPECT_EQ(out.send[0].first, "linked");
    ASSERT_TRUE(out.send[0].second.body.watch_sessions());
    EXPECT_EQ(out.send[0].second.body.watch_sessions()->mode, 1u);
    EXPECT_EQ(ids(out.connects),
              desktop ? std::vector<std::string>{} : std::vector<std::string>{"idle"});
    // The backoff starts over only where an attempt was started, so the desktop's 4 s stay.
    EXPECT_EQ(t.table.entry("idle")->backoff, desktop ? 4s : kFirstBackoff);
    EXPECT_EQ(t.table.entry("away")->next_attempt.has_value(), !desktop);
    // The same mode again asks for nothing.
    out = t.table.watch_mode_set(1);
    EXPECT_TRUE(out.send.empty());
    EXPECT_TRUE(out.connects.empty());
  }
}

// What waited for a link goes out on it in order, once: the spawns, the
// spawn options asked for, the watch mode.
TEST(LinkTable, ANewLinkGetsWhatWaitedForItOnce) {
  // The first spawn starts the one attempt. What follows only waits beside it, because the
  // computer is connecting by then, and a computer not in the table starts nothing.
  Table t;
  t.add("A");
  proto::v1::Spawn first, second;
  first.cwd = "/one";
  second.cwd = "/two";
  EXPECT_EQ(ids(t.table.spawn_queue("A", first).connects), std::vector<std::string>{"A"});
  (void)t.table.spawn_queue("A", second);  // connecting already: no second attempt
  EXPECT_TRUE(t.table.spawn_options_want("A").connects.empty());
  EXPECT_TRUE(t.table.spawn_queue("stranger", first).connects.empty());
  // Set while there is no link yet, so the mode cannot be sent here and has to go out with the
  // handover.
  t.table.watch_mode_set(1);
  Table::linked(t.edit("A"));
  LinksOut out = t.table.handover("A");
  // Two spawns, the request for spawn options and the watch mode. The handover clears what it
  // sends, so calling it again does not start the same sessions twice.
  ASSERT_EQ(out.send.size(), 4u);
  EXPECT_EQ(out.send[0].second.body.spawn()->cwd, "/one");
  EXPECT_EQ(out.send[1].second.body.spawn()->cwd, "/two");
  EXPECT_TRUE(out.send[2].second.body.get_spawn_options());
  EXPECT_TRUE(out.send[3].second.body.watch_sessions());
  EXPECT_TRUE(t.table.handover("A").send.empty());
}

TEST(LinkTable, TheGreetingSetsPresenceAndTheOnlineWantedAreDialled) {
  Table t;
  t.table.set_server_connected(true);
  t.watch_mode(1);
  t.add("on");
  t.add("off");
  Table::linked(t.add("linked"));
  t.table.presence_greeting({"on", "linked", "stranger"}, {{"off", "battery"}});
  // Presence is kept by id even for a computer that has no entry, but such an id is not dialled.
  EXPECT_TRUE(t.table.online("stranger"));
  EXPECT_EQ(t.table.asleep("off"), "battery");
  // Of the three online, linked has its link and stranger has no entry, which leaves on.
  EXPECT_EQ(ids(t.table.presence_attempts().connects), std::vector<std::string>{"on"});
  // A second look finds it connecting already.
  EXPECT_TRUE(t.table.presence_attempts().connects.empty());
  // An empty half forgets an endpoint; losing the service forgets them all,
  // another service everything it told.
  t.table.peer_endpoint("on", "1.2.3.4:5", "relay");
  t.table.peer_endpoint("off", "1.2.3.4:6", "relay");
  // The address and the relay's half are kept as one text joined by a bar.
  EXPECT_EQ(t.table.p2p_addrs().at("on"), "1.2.3.4:5|relay");
  t.table.peer_endpoint("on", "", "relay");
  EXPECT_EQ(t.table.p2p_addrs().count("on"), 0u);
  t.table.endpoints_forget();
  EXPECT_TRUE(t.table.p2p_addrs().empty());
  // Forgetting the endpoints leaves presence alone; only presence_forget clears who is online and
  // why others sleep.
  EXPECT_TRUE(t.table.online("on"));
  t.table.presence_forget();
  EXPECT_FALSE(t.table.online("on"));
  EXPECT_EQ(t.table.asleep("off"), "");
}

TEST(LinkTable, AnUnpairedComputersLinkIsHeldUntilItEndsOrTheDrainPasses) {
  Table t;
  // Each link's tasks hold its inputs.
  auto hold = [&](const std::string& id) {
    // The caller keeps the receiving half in place of the link's tasks. While it lives the closing
    // link counts as still in use, and dropping it is how a test lets the tasks end.
    auto [senders, inputs] = pace::link_inputs_new(16);
    t.edit(id).link = std::move(senders);
    // Takes the link out of the entry together with its epoch, so the entry is free for a new link
    // while the old one drains.
    t.table.closing_hold(id);
    return std::move(inputs);
  };
  // Held until the drain passes.
  t.add("slow").epoch = 3;
  auto slow = hold("slow");
  EXPECT_FALSE(t.table.entry("slow")->link);
  // Held until its tasks end.
  t.add("quick");
  auto inputs = hold("quick");
  // No link, nothing held.
  t.add("bare");
  t.table.closing_hold("bare");
  EXPECT_EQ(t.table.closing_count(), 2u);

  { auto gone = std::move(inputs); }
  t.table.closing_step();
  EXPECT_EQ(t.table.closing_count(), 1u);
  // One millisecond short of the drain the link is still held. The second hold below shows that it
  // goes once the full time has passed.
  t.clock.advance(kUnpairDrain - 1ms);
  t.table.closing_step();
  EXPECT_EQ(t.table.closing_count(), 1u);
  // Its link's news is its own, not a new link's.
  EXPECT_FALSE(t.table.closing_down("slow", 4));
  // The epoch tells the held link's report from that of a newer link: 3 is the one the entry had
  // when it was held, so 4 is not taken.
  EXPECT_TRUE(t.table.closing_down("slow", 3));
  EXPECT_EQ(t.table.closing_count(), 0u);

  auto again = hold("slow");
  t.clock.advance(kUnpairDrain);
  t.table.closing_step();
  EXPECT_EQ(t.table.closing_count(), 0u);
  // Paired anew: the old link goes at once.
  auto anew = hold("slow");
  t.table.closing_release("slow");
  EXPECT_EQ(t.table.closing_count(), 0u);
}

TEST(LinkTable, StatusesGoOldestPairingFirstWithSleepShownOnlyUnlinked) {
  Table t;
  // Added before the older pairing, so the order of the result comes from paired_at_ms and not
  // from the order of adding.
  LinkEntry& late = t.add("late");
  late.paired_at_ms = 20;
  late.rtt_ms = 40;
  LinkEntry& early = t.add("early");
  early.paired_at_ms = 10;
  early.rtt_ms = 30;
  Table::linked(early);
  // Both have a reason for sleeping, but early has a live link, which proves it awake, so its
  // reason is not shown.
  t.table.presence_greeting({}, {{"late", "battery"}, {"early", "lid closed"}});
  const std::vector<std::string> feats{"files"};
  const auto list = t.table.statuses(
      [&](const std::string&) -> const std::vector<std::string>& { return feats; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "early");
  EXPECT_EQ(list[0].presence, "");
  EXPECT_EQ(list[0].rtt_ms, 30u);
  EXPECT_EQ(list[1].device_id, "late");
  EXPECT_EQ(list[1].presence, "battery");
  EXPECT_EQ(list[1].rtt_ms, 0u);  // a round trip only for a live link
  EXPECT_EQ(list[1].features, feats);
}

TEST(LinkTable, SeenNearbyABetterPathIsTriedAtOnce) {
  Table t;
  LinkEntry& relayed = t.add("relayed");
  Table::linked(relayed);
  relayed.path = "relay";
  LinkEntry& lan = t.add("lan");
  Table::linked(lan);
  lan.path = "lan";
  t.add("waiting").next_attempt = t.clock.now() + 30s;
  t.add("idle");
  // Both linked computers have a direct wait running. It is lifted for the relayed one, which
  // could gain a better path, and stays for the one already on the lan.
  for (const char* id : {"relayed", "lan"}) t.cooldowns()[id] = t.clock.now() + 20s;
  t.table.set_nearby({{"relayed", "a", {}, false},
                      {"lan", "b", {}, false},
                      {"waiting", "c", {}, false},
                      {"idle", "d", {}, false},
                      {"stranger", "e", {}, false}});
  EXPECT_EQ(t.table.nearby().size(), 5u);
  EXPECT_EQ(t.cooldowns().count("relayed"), 0u);
  EXPECT_EQ(t.cooldowns().count("lan"), 1u);  // best already
  // The attempt due in 30 s is brought forward to now. Idle had none scheduled and gets none,
  // since being seen nearby does not make a computer wanted.
  EXPECT_EQ(t.table.entry("waiting")->next_attempt, t.clock.now());
  EXPECT_FALSE(t.table.entry("idle")->next_attempt);
}

}  // namespace tamba::core::client
