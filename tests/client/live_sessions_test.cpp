// The running client's sessions layer: scripted envelope sequences on a
// session's stream through the actor, and a real shell on the stand-in
// computer through the client's handle.
#include "tamba-core/engine/client/live_sessions.hpp"
#include "client/fixture.hpp"
#include "client/linked.hpp"

namespace tamba::core::client::test {
namespace {

proto::Bytes bytes(std::string_view s) { return proto::Bytes::copy(s); }

std::string text_of(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string row_text(const term::StyledRow& row) {
  std::string out;
  for (const auto& run : row.runs) out += run.text;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The frame's changed rows by index.
std::map<std::uint16_t, std::string> rows_of(const view::ViewFrame& f) {
  std::map<std::uint16_t, std::string> out;
  for (const auto& r : f.changed_rows) out[r.index] = row_text(r.row);
  return out;
}

Envelope on(std::uint32_t stream, auto fill) {
  Envelope env;
  env.stream = stream;
  fill(env.body);
  return env;
}

Envelope attached(std::uint32_t stream, std::uint64_t acked) {
  return on(stream, [&](Envelope::Body& b) { b.set_attached({}).input_acked = acked; });
}

Envelope snapshot(std::uint32_t stream, std::string_view screen, std::uint64_t seq = 0) {
  return on(stream, [&](Envelope::Body& b) {
    auto& s = b.set_snapshot({});
    s.seq = seq;
    s.rows = 24;
    s.cols = 80;
    s.screen = bytes(screen);
  });
}

Envelope output(std::uint32_t stream, std::uint64_t seq, std::string_view data) {
  return on(stream, [&](Envelope::Body& b) {
    auto& o = b.set_output({});
    o.seq = seq;
    o.data = bytes(data);
  });
}

Envelope control_state(std::uint32_t stream, bool you_control, std::int32_t size,
                       std::uint32_t rows = 30, std::uint32_t cols = 100) {
  return on(stream, [&](Envelope::Body& b) {
    auto& cs = b.set_control_state({});
    cs.you_control = you_control;
    cs.size = size;
    cs.rows = rows;
    cs.cols = cols;
  });
}

Envelope input_ack(std::uint32_t stream, std::uint64_t id, bool rejected) {
  return on(stream, [&](Envelope::Body& b) {
    auto& a = b.set_input_ack({});
    a.id = id;
    a.rejected = rejected;
  });
}

class LiveSessionsTest : public ActorTest {
 protected:
  LiveSessionsTest() {
    live_ = std::make_shared<LiveSessions>(clock_, random_);
    sessions_ = live_;
  }

  // A linked computer with session 1 open (stream 1); what went out so far
  // is taken.
  std::string open_one() {
    const auto id = pair_computer("desk", 10);
    make();
    epoch_ = link(id);
    want(id, 1);
    sent(id);
    return id;
  }

  void from(const std::string& id, Envelope env) {
    handle(msg::PeerMessage{id, std::move(env), epoch_});
  }

  // The inputs among what went out: (id, bytes) in order.
  std::vector<std::pair<std::uint64_t, std::string>> inputs(const std::string& id) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (auto& e : sent(id)) {
      if (const auto* in = e.body.input()) out.emplace_back(in->id, text_of(in->data));
    }
    return out;
  }

  std::vector<event::ViewUpdate> flushed() {
    clear_events();
    actor_->flush_dirty();
    drain();
    return events<event::ViewUpdate>();
  }

  // The view of an open session, from the engine's table.
  const session_view::SessionView* view(std::uint32_t session) const {
    const Session* s = actor_->sessions().find(session);
    return s && s->screen ? &s->screen->view : nullptr;
  }

  std::shared_ptr<LiveSessions> live_;
  std::uint64_t epoch_ = 0;
};

TEST_F(LiveSessionsTest, TheAttachComesFromTheViewOnTheSessionsOwnStream) {
  const auto id = pair_computer("desk", 10);
  make();
  link(id);
  sent(id);
  want(id, 4);
  auto out = sent(id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream, 1u);  // the first session's stream
  const auto* a = out[0].body.attach();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->session_id, "s4");
  EXPECT_EQ(a->client_name, "phone");
  EXPECT_FALSE(a->resume);
  EXPECT_EQ(a->features.at(0), "packed_history");
  EXPECT_EQ(a->client_instance, view(4)->client_instance);
  // The next session takes the next stream.
  want(id, 5);
  EXPECT_EQ(sent(id).at(0).stream, 2u);
}

TEST_F(LiveSessionsTest, SnapshotAndOutputGiveAFrameWithTheirRows) {
  const auto id = open_one();
  from(id, attached(1, 0));
  from(id, snapshot(1, "$ ls\r\nREADME"));
  from(id, output(1, 0, "\r\n$ echo hi\r\nhi\r\n"));
  EXPECT_TRUE(actor_->next_flush().has_value());
  auto views = flushed();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].session, 1u);
  ASSERT_NE(views[0].frame, nullptr);
  const view::ViewFrame& f = *views[0].frame;
  EXPECT_TRUE(f.full);
  EXPECT_EQ(f.rows, 24u);
  EXPECT_EQ(f.columns, 80u);
  auto rows = rows_of(f);
  EXPECT_EQ(rows[0], "$ ls");
  EXPECT_EQ(rows[1], "README");
  EXPECT_EQ(rows[2], "$ echo hi");
  EXPECT_EQ(rows[3], "hi");
  EXPECT_EQ(view(1)->output_offset, 17u);

  // Nothing new: no frame; new output: only its rows.
  EXPECT_TRUE(flushed().empty());
  from(id, output(1, 17, "done"));
  views = flushed();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_FALSE(views[0].frame->full);
  EXPECT_EQ(rows_of(*views[0].frame), (std::map<std::uint16_t, std::string>{{4, "done"}}));

  // A redraw is whole, and the state follows it.
  clear_events();
  handle(msg::RedrawSession{1});
  views = events<event::ViewUpdate>();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].frame->full);
  EXPECT_EQ(views[0].frame->changed_rows.size(), 24u);
  auto states = events<event::SessionState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].live);    // an Attach went out on this link
  EXPECT_EQ(states[0].rows, 0u);  // no ControlState yet
}

// The flush acknowledges the output the terminal took, once per growth.
TEST_F(LiveSessionsTest, TheFlushAcknowledgesTheOutputTakenSinceTheLastOne) {
  const auto id = open_one();
  auto acks = [&] {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (auto& e : sent(id))
      if (const auto* a = e.body.output_ack()) out.emplace_back(e.stream, a->seq);
    return out;
  };
  from(id, attached(1, 0));
  from(id, snapshot(1, "$ ls"));
  from(id, output(1, 0, "\r\nREADME"));
  (void)flushed();
  EXPECT_EQ(acks(), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 8}}));
  (void)flushed();
  EXPECT_TRUE(acks().empty());
  from(id, output(1, 8, "!"));
  (void)flushed();
  EXPECT_EQ(acks(), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 9}}));
}

// The program's notification is told once it has waited more than 2 s;
// a second one meanwhile replaces its text, and no other notice follows.
TEST_F(LiveSessionsTest, ANotificationIsToldAfterTwoSeconds) {
  const auto id = open_one();
  from(id, attached(1, 0));
  from(id, snapshot(1, "$ "));
  (void)flushed();
  from(id, output(1, 0, "\x1b]777;notify;Build;started\x1b\\"));
  ASSERT_EQ(flushed().size(), 1u);  // a notification alone is worth a frame
  tick(1s);
  from(id, output(1, 28, "\x1b]777;notify;Build;done\x1b\\"));
  (void)flushed();
  tick(1s);
  EXPECT_TRUE(events<event::SessionNotice>().empty());
  tick(250ms);
  auto told = events<event::SessionNotice>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].session, 1u);
  EXPECT_EQ(told[0].title, "Build");
  EXPECT_EQ(told[0].body, "done");
  clear_events();
  tick(5s);
  EXPECT_TRUE(events<event::SessionNotice>().empty());
}

TEST_F(LiveSessionsTest, InputsWaitForTheAttachmentAndOnlyTheUnacknowledgedGoAgain) {
  const auto id = open_one();
  handle(msg::SendText{"one", 1, false});
  handle(msg::SendText{"two", 1, false});
  handle(msg::SendText{"three", 1, false});
  EXPECT_TRUE(inputs(id).empty());
  EXPECT_EQ(view(1)->unacked_count, 3u);

  from(id, attached(1, 1));
  using Sent = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(inputs(id), (Sent{{2, "two"}, {3, "three"}}));
  EXPECT_EQ(view(1)->unacked_count, 2u);
  auto states = events<event::SessionState>();
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back().live);
  EXPECT_EQ(states.back().unacked, 2u);

  // Attached now: the next input goes at once with the next id.
  handle(msg::SendText{"four", 1, true});
  EXPECT_EQ(inputs(id), (Sent{{4, "four\r"}}));
  from(id, on(1, [](Envelope::Body& b) { b.set_input_ack({}).id = 3; }));
  EXPECT_EQ(view(1)->unacked_count, 1u);

  // A new link attaches again with resume; the computer's Attached says
  // what it has, and the rest is sent again.
  from(id, snapshot(1, "$ "));
  handle(msg::LinkDown{id, epoch_});
  epoch_ = link(id);
  auto out = sent(id);
  const auto attach = std::find_if(out.begin(), out.end(), [](auto& e) { return e.body.attach(); });
  ASSERT_NE(attach, out.end());
  EXPECT_TRUE(attach->body.attach()->resume);
  from(id, attached(1, 3));
  EXPECT_EQ(inputs(id), (Sent{{4, "four\r"}}));
}

TEST_F(LiveSessionsTest, PastesAreBracketedWhenTheProgramAsks) {
  const auto id = open_one();
  from(id, attached(1, 0));
  from(id, snapshot(1, ""));
  handle(msg::SendText{"a\r\nb", 1, false});
  from(id, output(1, 0, "\x1b[?2004h"));
  handle(msg::SendText{"a\r\nb", 1, false});
  auto in = inputs(id);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].second, "a\rb");
  EXPECT_EQ(in[1].second, "\x1b[200~a\nb\x1b[201~");
}

TEST_F(LiveSessionsTest, ControlAndSizeModeGoThroughTheView) {
  const auto id = open_one();
  from(id, attached(1, 0));
  handle(msg::ResizeSession{1, 100, 30});
  sent(id);
  // Taking control announces the size last asked for.
  handle(msg::SetControl{1, true, true});
  auto out = sent(id);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(out[0].body.resize(), nullptr);
  EXPECT_EQ(out[0].body.resize()->cols, 100u);
  EXPECT_EQ(out[0].body.resize()->rows, 30u);
  ASSERT_NE(out[1].body.control_request(), nullptr);
  EXPECT_TRUE(out[1].body.control_request()->take);
  EXPECT_TRUE(out[1].body.control_request()->polite);
  // Without control a new size mode sends nothing; with it, the size.
  handle(msg::SetSizeMode{3, 1});
  EXPECT_TRUE(sent(id).empty());
  from(id, on(1, [](Envelope::Body& b) {
         auto& cs = b.set_control_state({});
         cs.you_control = true;
         cs.rows = 30;
         cs.cols = 100;
       }));
  sent(id);
  handle(msg::SetSizeMode{1, 1});
  out = sent(id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body.resize()->mode, 1);
}

// Messages that end the view, lose the attachment or show a gap.
TEST_F(LiveSessionsTest, EndsLossesAndGaps) {
  const auto id = open_one();
  from(id, attached(1, 0));
  // Output before any snapshot: asked again, without resume.
  from(id, output(1, 0, "early"));
  auto out = sent(id);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_NE(out[0].body.attach(), nullptr);
  EXPECT_FALSE(out[0].body.attach()->resume);
  // A gap once there is a screen: asked again from what the view holds.
  from(id, snapshot(1, "x", 10));
  from(id, output(1, 12, "late"));
  out = sent(id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].body.attach()->resume);
  EXPECT_EQ(out[0].body.attach()->resume_seq, 10u);

  // Error 8: the attachment is lost; the re-attach waits 150 ms, then 300.
  auto lost = [&] { from(id, on(1, [](Envelope::Body& b) { b.set_error({}).code = 8; })); };
  lost();
  tick(100ms);
  EXPECT_TRUE(sent(id).empty());
  tick(100ms);
  EXPECT_EQ(sent(id).size(), 1u);
  lost();
  tick(250ms);
  EXPECT_TRUE(sent(id).empty());
  tick(100ms);
  EXPECT_EQ(sent(id).size(), 1u);

  // The shell exits: the last screen, then the end; the session is gone.
  from(id, output(1, 10, "bye"));
  clear_events();
  from(id, on(1, [](Envelope::Body& b) { b.set_session_ended({}).exit_code = 0; }));
  ASSERT_EQ(events<event::ViewUpdate>().size(), 1u);
  auto removed = events<event::SessionRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].reason, "exit 0");
  EXPECT_EQ(actor_->session_count(), 0u);
  EXPECT_EQ(view(1), nullptr);
  EXPECT_FALSE(actor_->next_flush().has_value());

  // An unknown session on the computer is gone.
  want(id, 2);
  sent(id);
  clear_events();
  from(id, on(2, [](Envelope::Body& b) { b.set_error({}).code = 3; }));
  EXPECT_EQ(events<event::SessionRemoved>().at(0).reason, "gone");
  EXPECT_TRUE(events<event::ViewUpdate>().empty());  // a gone session has no last screen
  // A stream nobody owns, or another computer's, changes nothing.
  from(id, output(9, 0, "x"));
  from("OTHER", output(1, 0, "x"));
  EXPECT_FALSE(actor_->next_flush().has_value());
}

// The state the user interface is shown, field by field, and the input the
// computer refused.
TEST_F(LiveSessionsTest, ControlStateAndRejectedInputReachTheUserInterface) {
  const auto id = open_one();
  from(id, attached(1, 0));
  handle(msg::SendText{"one", 1, false});
  handle(msg::SendText{"two", 1, false});
  clear_events();
  from(id, on(1, [](Envelope::Body& b) {
         auto& cs = b.set_control_state({});
         cs.controller.emplace().name = "laptop";
         cs.controller->kind = 3;
         cs.rows = 40;
         cs.cols = 120;
         cs.size = 1;
         cs.local_active = true;
       }));
  auto states = events<event::SessionState>();
  ASSERT_EQ(states.size(), 1u);
  const event::SessionState& st = states[0];
  EXPECT_EQ(st.session, 1u);
  EXPECT_TRUE(st.live);
  EXPECT_EQ(st.controller_name, "laptop");
  EXPECT_EQ(st.controller_kind, 3u);
  EXPECT_EQ(st.unacked, 2u);
  EXPECT_FALSE(st.you_control);
  EXPECT_FALSE(st.size_forced);
  EXPECT_TRUE(st.size_set_elsewhere);
  EXPECT_TRUE(st.local_active);
  EXPECT_EQ(st.rows, 40u);
  EXPECT_EQ(st.cols, 120u);

  // The first input refused: its state, then the rejection; the second taken.
  clear_events();
  from(id, input_ack(1, 1, true));
  ASSERT_EQ(events<event::SessionState>().size(), 1u);
  EXPECT_EQ(events<event::SessionState>()[0].unacked, 1u);
  EXPECT_EQ(events<event::SessionState>()[0].controller_name, "laptop");
  auto rejected = events<event::InputRejected>();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].session, 1u);
  clear_events();
  from(id, input_ack(1, 2, false));
  ASSERT_EQ(events<event::SessionState>().size(), 1u);
  EXPECT_EQ(events<event::SessionState>()[0].unacked, 0u);
  EXPECT_TRUE(events<event::InputRejected>().empty());
}

// The two size flags from the computer's size code, whether this device
// controls the session and the view's size mode.
TEST_F(LiveSessionsTest, SizeFlagsFollowTheControlState) {
  struct Row {
    bool you_control;
    std::int32_t size;
    std::uint32_t mode;
    bool forced, elsewhere;
  };
  const Row rows[] = {
      {true, 2, 1, true, true},    {true, 0, 0, true, false},  {true, 0, 2, true, false},
      {true, 0, 1, false, false},  {true, 1, 0, false, true},  {false, 2, 0, false, true},
      {false, 0, 0, false, false}, {false, 1, 1, false, true},
  };
  const auto id = open_one();
  from(id, attached(1, 0));
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.you_control << " size " << r.size << " mode " << r.mode);
    handle(msg::SetSizeMode{r.mode, 1});
    clear_events();
    from(id, control_state(1, r.you_control, r.size));
    auto states = events<event::SessionState>();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].you_control, r.you_control);
    EXPECT_EQ(states[0].size_forced, r.forced);
    EXPECT_EQ(states[0].size_set_elsewhere, r.elsewhere);
  }
}

// Live follows Attached and the loss of the attachment, and is told when it
// changes.
TEST_F(LiveSessionsTest, LiveIsToldWhenTheAttachmentComesAndGoes) {
  const auto id = open_one();
  auto error8 = [] { return on(1, [](Envelope::Body& b) { b.set_error({}).code = 8; }); };
  auto lives = [&] {
    std::vector<bool> out;
    for (auto& st : events<event::SessionState>()) out.push_back(st.live);
    clear_events();
    return out;
  };
  clear_events();
  from(id, error8());
  EXPECT_EQ(lives(), std::vector<bool>{});  // never live: nothing changed
  from(id, attached(1, 0));
  EXPECT_EQ(lives(), std::vector<bool>{true});
  from(id, error8());
  EXPECT_EQ(lives(), std::vector<bool>{false});
  from(id, error8());
  EXPECT_EQ(lives(), std::vector<bool>{});
  // An output gap sends a new Attach but the session stays live until told.
  from(id, attached(1, 0));
  from(id, snapshot(1, "x", 5));
  from(id, output(1, 9, "gap"));
  EXPECT_EQ(lives(), std::vector<bool>{true});
}

TEST_F(LiveSessionsTest, AgentActionsAndTheirResults) {
  const auto id = open_one();
  proto::v1::AgentAction action;
  action.action.set_interrupt(true);
  // Not attached yet, or no such session: the action cannot go, and its
  // requester hears so.
  handle(msg::AgentAction{action, 7, 1});
  handle(msg::AgentAction{action, 9, 99});
  EXPECT_TRUE(sent(id).empty());
  auto results = events<event::AgentActionResult>();
  ASSERT_EQ(results.size(), 2u);
  const std::pair<std::uint32_t, std::uint64_t> refused[] = {{1, 7}, {99, 9}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].session, refused[i].first);
    EXPECT_EQ(results[i].request_id, refused[i].second);
    EXPECT_EQ(results[i].result.id, refused[i].second);
    EXPECT_EQ(results[i].result.outcome, kAgentOutcomeFailed);
    EXPECT_EQ(results[i].result.message, "Not connected to the computer");
  }

  from(id, attached(1, 0));
  sent(id);
  handle(msg::AgentAction{action, 8, 1});
  auto out = sent(id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream, 1u);
  ASSERT_NE(out[0].body.agent_action(), nullptr);
  EXPECT_EQ(out[0].body.agent_action()->id, 8u);

  clear_events();
  from(id, on(1, [](Envelope::Body& b) {
         auto& r = b.set_agent_action_result({});
         r.id = 8;
         r.outcome = 2;
         r.message = "busy now";
       }));
  results = events<event::AgentActionResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].session, 1u);
  EXPECT_EQ(results[0].request_id, 8u);
  EXPECT_EQ(results[0].result.outcome, 2);
  EXPECT_EQ(results[0].result.message, "busy now");
}

// The computer's session list keeps the features of its open views.
TEST_F(LiveSessionsTest, ASessionListGivesOpenViewsTheirFeatures) {
  const auto id = open_one();
  proto::v1::SessionInfo mine, other;
  mine.id = "s1";
  mine.features = {"reflow", "send_images"};
  other.id = "s2";
  other.features = {"reflow"};
  from(id, on(0, [&](Envelope::Body& b) { b.set_session_list({}).sessions = {other, mine}; }));
  EXPECT_EQ(view(1)->features, (std::vector<std::string>{"reflow", "send_images"}));
  EXPECT_TRUE(session_view::session_has_feature(*view(1), "send_images"));
}

// Dropped files are typed as shell words; images go with the prompt only
// to a computer that takes them, else their quoted paths lead the text.
TEST_F(LiveSessionsTest, PathsAreTypedAsWordsAndImagesFollowTheFeature) {
  const auto id = open_one();
  from(id, attached(1, 0));
  from(id, snapshot(1, ""));
  handle(msg::InsertPaths{{"/a.txt", "/x y.png"}, 1});
  handle(msg::InsertPaths{{}, 1});  // nothing typed, no input number used
  from(id, output(1, 0, "\x1b[?2004h"));
  handle(msg::InsertPaths{{"/a.txt"}, 1});
  using Sent = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(inputs(id), (Sent{{1, "/a.txt '/x y.png' "}, {2, "\x1b[200~/a.txt\x1b[201~"}}));

  auto sends = [&] {
    std::vector<proto::v1::Send> out;
    for (auto& e : sent(id)) {
      const auto* a = e.body.agent_action();
      if (a && a->action.send()) out.push_back(*a->action.send());
    }
    return out;
  };
  handle(msg::SendImages{1, "look", {"/tmp/x y.png"}, true, 5, "m1"});
  auto out = sends();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "'/tmp/x y.png'\n\nlook");
  EXPECT_TRUE(out[0].images.empty());
  EXPECT_TRUE(out[0].force);
  EXPECT_EQ(out[0].replaces, "m1");

  proto::v1::SessionInfo info;
  info.id = "s1";
  info.features = {"send_images"};
  from(id, on(0, [&](Envelope::Body& b) { b.set_session_list({}).sessions = {info}; }));
  handle(msg::SendImages{1, "look", {"/tmp/x y.png"}, false, 6, ""});
  out = sends();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "look");
  EXPECT_EQ(out[0].images, std::vector<std::string>{"/tmp/x y.png"});
  EXPECT_FALSE(out[0].force);
}

TEST(LiveSessionsEndToEnd, TypedCommandShowsItsRowThroughTheHandle) {
  tamba::test::TempDir root;
  tamba::testing::StandInComputer computer(
      {"--link", "--result", "1", "--shell", "--files-root", root.path().string()});
  Linked client;
  client.sessions = std::make_shared<LiveSessions>(rt::system_clock(), rt::system_random());
  client.start(computer, "desk");
  const auto id = device_id_of(computer.key());
  const std::uint32_t n = client.handle->open_session(id, "s1", 80, 24, 2, true, false);
  // The first frame comes with the snapshot.
  ASSERT_TRUE(client.first<event::ViewUpdate>([&](const event::ViewUpdate& v) {
    return v.session == n && v.frame ? std::optional<bool>(true) : std::nullopt;
  }));
  client.handle->send(msg::SendText{"echo hi", n, true});
  auto row = client.first<event::ViewUpdate>([&](const event::ViewUpdate& v) {
    std::optional<std::uint16_t> found;
    if (v.session != n || !v.frame) return found;
    for (const auto& r : v.frame->changed_rows) {
      if (row_text(r.row) == "hi") found = r.index;
    }
    return found;
  });
  EXPECT_TRUE(row.has_value());
  client.handle->send(msg::CloseSession{n});
}

// The computer names this device as the controller and refuses the first
// input; the next one runs.
TEST(LiveSessionsEndToEnd, ControlStateAndARefusedInputFromTheComputer) {
  tamba::test::TempDir root;
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--shell", "--reject-input",
                                            "1", "--files-root", root.path().string()});
  Linked client;
  client.sessions = std::make_shared<LiveSessions>(rt::system_clock(), rt::system_random());
  client.start(computer, "desk");
  const auto id = device_id_of(computer.key());
  const std::uint32_t n = client.handle->open_session(id, "s1", 80, 24, 2, true, false);
  auto state = client.first<event::SessionState>(
      [&](const event::SessionState& st) -> std::optional<event::SessionState> {
        if (st.session == n && st.live && !st.controller_name.empty()) return st;
        return std::nullopt;
      });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->controller_name, "phone");
  EXPECT_EQ(state->controller_kind, 2u);
  EXPECT_TRUE(state->you_control);
  EXPECT_EQ(state->rows, 24u);
  EXPECT_EQ(state->cols, 80u);

  client.handle->send(msg::SendText{"echo no", n, true});
  EXPECT_TRUE(client.first<event::InputRejected>([&](const event::InputRejected& r) {
    return r.session == n ? std::optional<bool>(true) : std::nullopt;
  }));
  client.handle->send(msg::SendText{"echo yes", n, true});
  // Every row shown until the second command's output.
  std::vector<std::string> seen;
  EXPECT_TRUE(client.first<event::ViewUpdate>([&](const event::ViewUpdate& v) {
    std::optional<bool> done;
    if (v.session != n || !v.frame) return done;
    for (const auto& r : v.frame->changed_rows) seen.push_back(row_text(r.row));
    if (std::find(seen.begin(), seen.end(), "yes") != seen.end()) done = true;
    return done;
  }));
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "no"), seen.end());
  client.handle->send(msg::CloseSession{n});
}

}  // namespace
}  // namespace tamba::core::client::test
