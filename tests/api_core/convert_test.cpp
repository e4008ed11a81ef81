// Client events into API events: one case per API variant (all 25), each
// from the client record that raises it, against the event built by hand;
// then the rules of the session record (harness guess) and of the agent
// status.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <tuple>

#include "tamba-core/session/view/frame.hpp"
#include "tamba-ffi/api/session_ops.hpp"
#include "tamba-ffi/core/convert.hpp"
#include "tamba-ffi/records/derive.hpp"

namespace tamba::ffi {
namespace {

namespace client = core::client;
namespace ev = core_event;

// Events are compared in their encoded form, the bytes that leave the library. A difference shows
// only as unequal bytes, which is why the test checks the variant's index first.
Bytes bytes_of(const UiCoreEvent& e) { return encoded(e).bytes; }

// The conversion is a function so that the test can call it under the case's name. Its result is
// optional because some client events give no API event.
struct Case {
  std::string name;
  std::function<std::optional<UiCoreEvent>()> convert;
  UiCoreEvent expected;
};

// The fixed present, in milliseconds. It is larger than the ages subtracted from it (an hour is
// 3,600,000), so the unsigned differences do not wrap.
constexpr std::uint64_t kNow = 1'000'000'000;

// Names its harness, so the conversion has nothing to guess. Shared by the Sessions, KeptSessions
// and harness profile checks.
v1::SessionInfo plain_session() {
  v1::SessionInfo s;
  s.id = "s1";
  s.title = "build";
  s.program = "make";
  s.harness = 2;
  s.harness_label = "Codex";
  s.started_at_ms = kNow - 60'000;
  s.cols = 120;
  s.rows = 40;
  return s;
}

// The expected counterpart of plain_session(), written by hand: a field changed there has to be
// changed here as well.
UiSession plain_session_api() {
  UiSession u;
  u.id = "s1";
  u.title = "build";
  u.program = "make";
  u.cols = 120;
  u.rows = 40;
  u.started_at_ms = static_cast<std::int64_t>(kNow - 60'000);
  // Taken from the library's own table, so these cases check which harness is chosen, not what its
  // record holds.
  u.harness = harness_of(2, "Codex");
  // The session reports no progress, which the API writes as -1 and not as 0 percent.
  u.progress_percent = -1;
  return u;
}

// Role 2 is expected back as the kind "assistant", with the text in text1.
v1::AgentEvent message_event() {
  v1::AgentEvent e;
  e.seq = 7;
  e.at_ms = 5;
  v1::AgentMessage m;
  m.role = 2;
  m.text = "done";
  e.kind.set_agent_message(m);
  return e;
}

// The number that opens a name is the variant's index in the API event. Some variants have several
// cases, and a new variant needs at least one here plus a higher count in the test below.
std::vector<Case> cases() {
  std::vector<Case> out;
  // Sends the client record through the general dispatch. The record is captured by value, since
  // the argument is gone by the time the case runs.
  auto from = [](client::ClientEvent e) { return [e]() { return core_event_to_api(e); }; };
  // Wraps an event that one of the conversion helpers has already built, so that helper runs while
  // the list is made and the dispatch is not involved.
  auto made = [](UiCoreEvent e) { return [e]() { return std::optional<UiCoreEvent>(e); }; };

  client::PeerStatus peer;
  peer.device_id = "PC";
  peer.name = "desk";
  peer.status = 2;
  peer.kind = 1;
  peer.features = {"git"};
  peer.rtt_ms = 12;
  // The braces zero the fields not set below, so they compare equal to what the conversion leaves
  // empty.
  UiComputer computer{};
  computer.device_id = "PC";
  computer.name = "desk";
  // The general field names hold the peer's kind in value, its round trip in number and its
  // features in list1. Status 2 becomes the word "online".
  computer.value = 1;
  computer.status = "online";
  computer.number = 12;
  computer.list1 = {"git"};
  out.push_back({"0 Computers", from(client::event::Peers{{peer}}), {ev::Computers{{computer}}}});

  // The percentage is capped at 100 on the way out.
  out.push_back({"1 Sessions, battery 150 gives 100",
                 made(sessions_event("PC", {plain_session()}, true, {}, 150u, true, kNow)),
                 {ev::Sessions{"PC", {plain_session_api()}, true, {}, 100, true}}});
  out.push_back({"2 RestoreResult",
                 from(client::event::RestoreResult{"PC", "Can't reach", "unreachable"}),
                 {ev::RestoreResult{"PC", {}, "Can't reach", "unreachable"}}});
  // The client record ends with the session ids, while the API event has them right after the
  // computer. The two error texts keep their order.
  out.push_back({"2 RestoreResult, the computer's answer",
                 from(client::event::RestoreResult{"PC", "", "", {"s1", "s2"}}),
                 {ev::RestoreResult{"PC", {"s1", "s2"}, "", ""}}});
  // State 2 is converted here. The word for 9 is checked in WordsAndFallbacks.
  out.push_back({"3 Pairing, state 2 and 9",
                 from(client::event::PairingState{2, "a", "b"}),
                 {ev::Pairing{"waiting_approval", "a", "b", "", "", "", ""}}});

  // Only the session number matters here. How a frame's rows and cursor are carried over has a
  // test of its own further down.
  ev::Screen screen;
  screen.session = 3;
  out.push_back({"4 Screen", made({screen}), {screen}});

  client::event::SessionState state;
  state.session = 4;
  state.live = true;
  state.controller_name = "laptop";
  state.controller_kind = 3;
  state.unacked = 2;
  state.you_control = true;
  // The two size flags are given opposite values, and the capped case below turns both round, so
  // swapping them in the conversion would fail.
  state.size_forced = true;
  state.size_set_elsewhere = false;
  state.local_active = true;
  state.rows = 40;
  state.cols = 120;
  out.push_back({"5 ViewState, every field",
                 from(state),
                 {ev::ViewState{4, true, true, "laptop", 3, 40, 120, 2, true, false, true}}});
  // A count past the API's integer keeps its largest value; the kind comes
  // back as the computer sent it.
  state.controller_kind = 0xffff'ffffu;
  // 2^40 does not fit 32 bits and is held at 4,294,967,295. The kind 0xffffffff keeps its bits and
  // reads as -1 in the signed field.
  state.unacked = 1ull << 40;
  // The first case holds its own copy of the record, so these changes do not reach it.
  state.size_forced = false;
  state.size_set_elsewhere = true;
  out.push_back(
      {"5 ViewState, capped",
       from(state),
       {ev::ViewState{4, true, true, "laptop", -1, 40, 120, 0xffff'ffffu, false, true, true}}});
  out.push_back({"6 ViewEnded",
                 from(client::event::SessionRemoved{5, "unpaired"}),
                 {ev::ViewEnded{5, "unpaired"}}});
  out.push_back({"7 InputRejected", from(client::event::InputRejected{6}), {ev::InputRejected{6}}});
  out.push_back({"8 SpawnResult",
                 from(client::event::SpawnResult{"PC", "no", "not_paired"}),
                 {ev::SpawnResult{"PC", "", "no", "not_paired"}}});
  // As with RestoreResult, the new session's id moves from the end of the client record to the
  // place after the computer.
  out.push_back({"8 SpawnResult, the computer's answer",
                 from(client::event::SpawnResult{"PC", "", "", "s9"}),
                 {ev::SpawnResult{"PC", "s9", "", ""}}});

  core::client_account::AccountStatus acct;
  acct.email = "a@b";
  acct.signed_in = true;
  core::service_records::AccountDevice dev;
  dev.id = "D";
  dev.kind = 2;
  // The service counts seconds and the API milliseconds: 1,700,000,000 becomes 1,700,000,000,000.
  dev.last_seen_at = 1'700'000'000;
  acct.devices = {dev};
  UiAccount ui_acct;
  ui_acct.signed_in = true;
  ui_acct.email = "a@b";
  ui_acct.devices = {UiAccountDevice{"D", "", 2, "", "", 1'700'000'000'000, false, false}};
  out.push_back({"9 Account, last seen in ms", made(account_event(acct)), {ev::Account{ui_acct}}});

  out.push_back({"10 ClientError",
                 from(client::event::ErrorText{"relay refused"}),
                 {ev::ClientError{"", "relay refused"}}});
  // The client record has the text first and the computer second, and the API event the other way
  // round. An error that belongs to no computer leaves that field empty.
  out.push_back({"10 ClientError of a computer",
                 from(client::event::ErrorText{"disk full", "PC"}),
                 {ev::ClientError{"PC", "disk full"}}});
  out.push_back({"11 Event11",
                 from(client::event::ServerChanged{"https://r", "code"}),
                 {ev::Event11::server_changed("https://r", "code")}});
  // The flag stands last in the client record and first in the API event.
  out.push_back({"12 ServerState",
                 from(client::event::ServerStatusEv{{"offline", "No network", true}}),
                 {ev::ServerState{true, "offline", "No network"}}});

  v1::SpawnOptions opts;
  opts.allowed = true;
  // The computer sends only the harness's id. The API carries a whole record, expected here as
  // harness_of_id builds it.
  opts.harnesses = {"nobody"};
  opts.shells = {v1::Shell{"bash", "Bash", {"/bin/bash", "-l"}}};
  UiSpawnOptions ui_opts;
  ui_opts.allowed = true;
  ui_opts.harnesses = {harness_of_id("nobody")};
  ui_opts.shells = {UiShell{"bash", "Bash", {"/bin/bash", "-l"}}};
  out.push_back({"13 SpawnOptions",
                 from(client::event::SpawnOptionsEv{"PC", opts}),
                 {ev::SpawnOptions{"PC", ui_opts}}});

  v1::AgentEvents batch;
  batch.reset = true;
  batch.events = {message_event()};
  UiAgentEvent ui_msg;
  ui_msg.seq = 7;
  ui_msg.at_ms = 5;
  ui_msg.kind = "assistant";
  ui_msg.text1 = "done";
  // This case and the next use the same batch. They differ in the last argument, which comes out
  // as the event's fifth field.
  out.push_back({"14 AgentEvents, role 2 is the assistant",
                 made(agent_events_event(8, batch, true)),
                 {ev::AgentEvents{8, true, false, false, true, {ui_msg}, std::nullopt}}});
  out.push_back({"14 AgentEvents from the computer",
                 from(client::event::ConversationEvents{8, batch, false}),
                 {ev::AgentEvents{8, true, false, false, false, {ui_msg}, std::nullopt}}});
  // The present time is passed along because the session record needs it to judge a session's age.
  out.push_back({"15 KeptSessions",
                 made(kept_sessions_event("PC", {plain_session()}, kNow)),
                 {ev::KeptSessions{"PC", {plain_session_api()}}}});

  v1::AgentActionResult result;
  result.outcome = 7;
  result.message = "?";
  // An empty panel is still a panel: the result must carry one with empty fields, not leave it
  // out.
  result.panel = v1::CommandPanel{};
  out.push_back(
      {"16 AgentActionResult, outcome 7 and billing 0",
       from(client::event::AgentActionResult{9, 44, result}),
       {ev::AgentActionResult{9, 44, "unsupported", "?", UiCommandPanel{{}, "", false, false}}}});

  core::transfer::TransferInfo t;
  t.id = 3;
  t.device_id = "PC";
  // The largest unsigned count does not fit the signed field and is held at 2^63-1 instead of
  // turning negative.
  t.done = std::numeric_limits<std::uint64_t>::max();
  t.direction = core::transfer::TransferDirection::upload;
  t.state = core::transfer::TransferState::cancelled;
  out.push_back(
      {"17 Transfer, saturated count",
       made(transfer_event(t)),
       {ev::Transfer{UiTransfer{3, true, "PC", "", "", std::numeric_limits<std::int64_t>::max(), 0,
                                "cancelled", "", ""}}}});
  out.push_back(
      {"18 VoiceSession",
       made(voice_event(UiVoiceSession{5, "listening", "hello", true, "tiny", "", ""})),
       {ev::VoiceSession{UiVoiceSession{5, "listening", "hello", true, "tiny", "", ""}}}});
  // Given with PC before AA, and expected with AA first.
  out.push_back(
      {"19 Forwards, sorted",
       made(forwards_event({{"PC", 9000, 1, 0, "", "", ""}, {"AA", 22, 2, 1, "", "", "k"}})),
       {ev::Forwards{
           {UiForward{"AA", 22, 2, 1, "", "", "k"}, UiForward{"PC", 9000, 1, 0, "", "", ""}}}}});

  // The boolean that follows the computer in the API record is can_wake, moved up from its place
  // in the client's.
  core::wake::WakeState w;
  w.device_id = "PC";
  w.state = "waking";
  w.tried = {"lan"};
  w.can_wake = true;
  w.network_wake = 2;
  w.deadline_ms = 99;
  out.push_back({"20 Wake",
                 from(client::event::WakeStateEv{w}),
                 {ev::Wake{UiWake{"PC", true, "waking", {"lan"}, "", false, 2, 99}}}});

  v1::Project p;
  p.id = "p1";
  p.name = "web";
  p.created_at_ms = 10;
  // The worktree is filled by position on both sides, in the same order, so a field added in the
  // middle shifts the rest.
  p.worktrees = {v1::Worktree{"/w", "main", "abc", "", 1, 0, 0, 0, false, false, true}};
  out.push_back(
      {"21 Projects",
       from(client::event::KnownProjects{"PC", {p}, true}),
       {ev::Projects{
           "PC",
           {UiProject{"p1",
                      "web",
                      "",
                      "",
                      10,
                      0,
                      false,
                      {UiWorktree{"/w", "main", "abc", "", 1, 0, 0, 0, false, false, true}}}},
           true}}});
  // A failed request has no project, which the API shows as an absent value and not as an empty
  // project.
  out.push_back({"22 ProjectResult",
                 from(client::event::ProjectResult{"PC", 12, "gone", "not_paired"}),
                 {ev::ProjectResult{"PC", 12, std::nullopt, "gone", "not_paired"}}});
  v1::Project made_project;
  made_project.id = "p1";
  made_project.name = "site";
  out.push_back({"22 ProjectResult with its project",
                 from(client::event::ProjectResult{"PC", 13, "", "", made_project}),
                 {ev::ProjectResult{"PC", 13, project_to_api(made_project), "", ""}}});
  // The notice's kind is what selects this variant, and the event repeats it as its first field.
  out.push_back({"23 FeedbackPush",
                 from(client::event::ServerNotice{"feedback", ""}),
                 {ev::FeedbackPush{UiFeedbackPush{"feedback", "", "", 0, std::nullopt}}}});

  v1::UpdateProgress u;
  u.device_id = "PC";
  u.phase = "download";
  u.received = std::numeric_limits<std::uint64_t>::max();
  u.restart_in_secs = 4;
  out.push_back({"24 UpdateProgress, more than 2^63-1 bytes",
                 made(update_progress_event(u)),
                 {ev::UpdateProgress{UiUpdateProgress{"PC", "download", "",
                                                      std::numeric_limits<std::int64_t>::max(), 0,
                                                      0, 4, false, "", ""}}}});
  // The record itself names no computer, so the name has to come from the link that delivered it.
  v1::UpdateProgress from_link;
  from_link.phase = "install";
  out.push_back(
      {"24 UpdateProgress of a computer, named by its link",
       from(client::event::UpdateProgressEv{"PC", from_link}),
       {ev::UpdateProgress{UiUpdateProgress{"PC", "install", "", 0, 0, 0, 0, false, "", ""}}}});
  return out;
}

TEST(CoreEventConversion, EveryVariantFromItsClientRecord) {
  std::set<std::size_t> seen;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto got = c.convert();
    // Ends the whole test at the first case without an event, since the lines below read the
    // value.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->event.index(), c.expected.event.index());
    EXPECT_EQ(bytes_of(*got), bytes_of(c.expected));
    seen.insert(got->event.index());
  }
  // Counts distinct variants and not cases, so a variant that no case reaches fails here.
  EXPECT_EQ(seen.size(), 25u);
}

// Numbers outside a table fall back to a fixed word that differs by table: "failed" for pairing,
// "other" for tools, "pending" for plans and an empty text for notices. Tool 6 and notice 7 are
// still in range.
TEST(CoreEventConversion, WordsAndFallbacks) {
  EXPECT_EQ(pairing_state_text(9), "failed");
  EXPECT_EQ(pairing_state_text(0), "searching");
  EXPECT_EQ(transfer_state_text(1), "done");
  EXPECT_EQ(tool_kind_name(8), "other");
  EXPECT_EQ(tool_kind_name(6), "fetch");
  EXPECT_EQ(notice_kind_text(8), "");
  EXPECT_EQ(notice_kind_text(7), "command_output");
  EXPECT_EQ(plan_state_text(1), "in_progress");
  // A negative number must take the fallback as well, so checking only the upper end would not be
  // enough.
  EXPECT_EQ(plan_state_text(-1), "pending");
  EXPECT_EQ(panel_note_text(0), "");
  EXPECT_EQ(action_outcome_text(3), "failed");
}

// On power is passed as true but comes out false: without a battery reading the flag is not passed
// on.
TEST(CoreEventConversion, NoBatteryGivesMinusOneAndNotOnPower) {
  const auto e = sessions_event("PC", {}, false, {}, std::nullopt, true, kNow);
  const auto& s = std::get<ev::Sessions>(e.event);
  EXPECT_EQ(s.battery_percent, -1);
  EXPECT_FALSE(s.on_power);
}

// The empty optional tells the caller that there is nothing to post.
TEST(CoreEventConversion, ViewUpdatesWithoutAFrameAreNotPosted) {
  EXPECT_FALSE(core_event_to_api(client::event::ViewUpdate{3, nullptr}).has_value());
}

TEST(CoreEventConversion, AViewFrameBecomesTheSessionsScreen) {
  auto f = std::make_shared<core::view::ViewFrame>();
  term::Run hi;
  hi.text = "hi";
  hi.link = "https://example.org";
  // The palette mark and the color number share one value, which must reach the span unchanged.
  hi.fg = term::kColorPalette | 2;
  hi.width = 2;
  hi.flags = term::run_flag::bold;
  f->changed_rows.push_back({term::StyledRow{{hi}, 1, 2}, 4, true});
  // History rows hold their runs through a shared pointer, unlike changed rows, yet must give the
  // same spans.
  f->history_rows.push_back({std::make_shared<const term::Runs>(term::Runs{hi}), 1});
  f->rows = 24;
  f->columns = 80;
  f->cursor_column = 2;
  f->cursor_row = 5;
  f->title = "bash";
  f->clipboard = "copied";
  f->full = true;
  f->bracketed_paste = true;
  const auto e = core_event_to_api(client::event::ViewUpdate{3, f});
  ASSERT_TRUE(e.has_value());
  // std::get throws if the event is another variant, which also fails the test.
  const auto& s = std::get<ev::Screen>(e->event);
  EXPECT_EQ(s.session, 3u);
  const UiScreen& screen = s.screen;
  // The four numbers all differ, so two swapped fields cannot pass.
  EXPECT_EQ(
      std::tie(screen.rows, screen.columns, screen.cursor_column, screen.cursor_row),
      std::make_tuple(std::uint16_t{24}, std::uint16_t{80}, std::uint16_t{2}, std::uint16_t{5}));
  EXPECT_TRUE(screen.full);
  EXPECT_TRUE(screen.bracketed_paste);
  EXPECT_EQ(screen.title, "bash");
  EXPECT_EQ(screen.clipboard, "copied");
  ASSERT_EQ(screen.changed_rows.size(), 1u);
  EXPECT_EQ(screen.changed_rows[0].row, 4u);
  EXPECT_TRUE(screen.changed_rows[0].wrapped);
  ASSERT_EQ(screen.changed_rows[0].spans.size(), 1u);
  const UiScreenSpan& span = screen.changed_rows[0].spans[0];
  EXPECT_EQ(span.text, "hi");
  EXPECT_EQ(span.width, 2u);
  EXPECT_EQ(span.fg, term::kColorPalette | 2);
  EXPECT_EQ(span.style, term::run_flag::bold);
  EXPECT_EQ(span.link, "https://example.org");
  ASSERT_EQ(screen.history_rows.size(), 1u);
  EXPECT_EQ(screen.history_rows[0].row, 1u);  // a prompt
  EXPECT_EQ(screen.history_rows[0].spans.at(0).text, "hi");
}

// The harness guess of a session that names none.
TEST(SessionRecord, HarnessGuess) {
  // One session and the guess it should give. The guess is a pointer because "none" needs a value
  // of its own, here null.
  struct Row {
    const char* name;
    std::string program;
    std::uint64_t started;
    std::uint64_t ended;
    std::string launch_id;
    std::vector<std::string> argv;
    const char* guess;  // null: none
  };
  // A launch id wins over the command line. Otherwise the command's first word decides, without
  // endings such as .Exe or .cmd, but not for an ended session. If a program is named, the session
  // must also be young: "node" started ten seconds ago gives claude, an hour ago nothing. A start
  // of 0 does not count as young, one slightly in the future does.
  const std::vector<Row> rows = {
      {"no program, an hour old", "", kNow - 3'600'000, 0, "", {"claude"}, "claude"},
      {"program, an hour old", "node", kNow - 3'600'000, 0, "", {"claude"}, nullptr},
      {"program, ten seconds old", "node", kNow - 10'000, 0, "", {"claude.Exe"}, "claude"},
      {"program, started at 0", "node", 0, 0, "", {"claude"}, nullptr},
      {"ended", "", kNow - 10'000, kNow, "", {"claude"}, nullptr},
      {"launch id first", "", 0, 0, "codex", {"claude"}, "codex"},
      {"unknown program", "", 0, 0, "", {"vim"}, nullptr},
      {"start in the future", "node", kNow + 5, 0, "", {"codex.cmd"}, "codex"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    v1::SessionInfo s;
    s.program = r.program;
    s.started_at_ms = r.started;
    s.ended_at_ms = r.ended;
    s.launch_id = r.launch_id;
    s.argv = r.argv;
    const auto guess = session_to_api(s, kNow).detected_harness;
    // Asserting first keeps the comparison from reading an empty guess.
    if (!r.guess) {
      EXPECT_FALSE(guess.has_value());
    } else {
      ASSERT_TRUE(guess.has_value());
      EXPECT_EQ(guess->id, r.guess);
    }
  }
  v1::SessionInfo named;
  named.harness = 1;
  EXPECT_FALSE(session_to_api(named, kNow).detected_harness.has_value());
}

// The context window is filled in only for harness 3, with a model name that starts with "gemini"
// in any case and no window sent. It is then 1024 * 1024 = 1,048,576, while a window that was
// sent, such as 77, is kept.
TEST(SessionRecord, AgentStatusRules) {
  auto status_of = [](std::int32_t harness, std::string model, std::uint64_t window) {
    v1::AgentStatus a;
    a.harness = harness;
    a.state = 3;
    a.usage = v1::AgentUsage{model, 1, window, {}, ""};
    v1::OpenList l;
    l.kind = 5;
    // The shapes are one past the last known value, one below the first, and the last known one.
    // The first two come out as 0 and the third stays 3.
    l.rows = {v1::Row{"r", "", false, 0, 4, 0}, v1::Row{"q", "", false, 0, -1, 0},
              v1::Row{"p", "", false, 0, 3, 0}};
    a.list = l;
    return *agent_status_to_api(a);
  };
  const auto gemini = status_of(3, "Gemini-2.5-pro", 0);
  EXPECT_EQ(gemini.state, "approval");
  EXPECT_EQ(gemini.usage->context_window, 1'048'576);
  // The name has to begin with "gemini"; containing it is not enough.
  EXPECT_EQ(status_of(3, "pro-gemini", 0).usage->context_window, 0);
  EXPECT_EQ(status_of(1, "gemini", 0).usage->context_window, 0);
  EXPECT_EQ(status_of(3, "gemini", 77).usage->context_window, 77);
  // List kind 5 is outside the known range and becomes 0, as the unknown shapes do.
  EXPECT_EQ(gemini.list->kind, 0);
  EXPECT_EQ(gemini.list->rows[0].shape, 0);
  EXPECT_EQ(gemini.list->rows[1].shape, 0);
  EXPECT_EQ(gemini.list->rows[2].shape, 3);
  v1::AgentStatus zero;
  // Both the default state and the out-of-range 9 read as "unknown", while a missing status stays
  // missing.
  EXPECT_EQ(agent_status_to_api(zero)->state, "unknown");
  zero.state = 9;
  EXPECT_EQ(agent_status_to_api(zero)->state, "unknown");
  EXPECT_FALSE(agent_status_to_api(std::nullopt).has_value());
}

TEST(SessionRecord, ConversationEventKinds) {
  v1::AgentEvent call;
  v1::AgentToolCall c;
  c.action = 9;
  // A command the person ran is shown as "shell" instead of as a tool call of the agent. Its
  // unknown action 9 still becomes "other".
  c.by_person = true;
  call.kind.set_agent_tool_call(c);
  const auto shell = agent_event_to_api(call);
  EXPECT_EQ(shell.kind, "shell");
  EXPECT_EQ(shell.text3, "other");

  v1::AgentEvent notice;
  notice.kind.set_agent_notice(v1::AgentNotice{8, "x", ""});
  EXPECT_EQ(agent_event_to_api(notice).text2, "");

  v1::AgentEvent plan;
  v1::AgentPlan items;
  // The states are out of numeric order on purpose of the check: 1, 2 and 0 must give in_progress,
  // done and pending, with the items left in the order sent.
  items.items = {{"a", 1}, {"b", 2}, {"c", 0}};
  plan.kind.set_agent_plan(items);
  const auto p = agent_event_to_api(plan).plan;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].value, "in_progress");
  EXPECT_EQ(p[1].value, "done");
  EXPECT_EQ(p[2].value, "pending");
}

// A profile the computer sends, in the spawn options and in a session: every
// text, list and flag copied; only the session's carries a harness number.
TEST(SessionRecord, HarnessProfileCopiedWhole) {
  // Filled by position, so the values must follow the order of the record's fields. The expected
  // record below is set by field name and shows which value belongs where.
  v1::HarnessProfile p{"pi",
                       "Pi Agent",
                       "Pi",
                       "pi",
                       {{"plan", "Plan", 1}},
                       true,
                       "/model",
                       "/effort",
                       "/both",
                       true,
                       "@pi",
                       "Pi",
                       {{"yolo", {"--yolo"}, true}},
                       {"--model"},
                       {"--effort"},
                       {"low", "high"},
                       true};
  UiHarness want;
  want.id = "pi";
  want.label = "Pi Agent";
  want.short_label = "Pi";
  want.command = "pi";
  want.modes = {{"plan", "Plan", 1}};
  want.recall_queued = true;
  want.send_queued = true;
  want.model_command = "/model";
  want.effort_command = "/effort";
  want.model_effort_command = "/both";
  want.switch_between_turns = true;
  want.mention = "@pi";
  want.agent_name = "Pi";
  want.permissions = {{"yolo", {"--yolo"}, true}};
  want.model_args = {"--model"};
  want.effort_args = {"--effort"};
  want.efforts = {"low", "high"};

  v1::SpawnOptions o;
  o.harness_profiles = {p};
  const auto spawn = spawn_options_to_api(o).harness_profiles;
  ASSERT_EQ(spawn.size(), 1u);
  // Compared before want gets a harness number, because a profile in the spawn options has none.
  EXPECT_EQ(spawn[0], want);

  auto s = plain_session();
  s.harness = 5;
  s.harness_profile = p;
  // The number comes from the session and not from the profile, and it is the only difference from
  // the record compared above.
  want.harness = 5;
  EXPECT_EQ(session_to_api(s, kNow).harness, want);
}

}  // namespace
}  // namespace tamba::ffi
