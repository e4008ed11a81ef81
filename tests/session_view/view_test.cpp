// A session view driven by scripted messages from the computer.
#include <gtest/gtest.h>

#include "tamba-core/session/session_view/view.hpp"
#include "tamba-term/screen.hpp"

namespace tamba::core::session_view {
namespace {

namespace v1 = proto::v1;
using proto::Bytes;

using Size = std::pair<std::uint16_t, std::uint16_t>;

Bytes bytes(std::string_view s) { return Bytes::copy(s); }

// Each message goes out on stream 7, the stream the fixture's view is made with. The callback
// picks the kind of message by setting the body, so a test states only the fields it cares about.
template <class F>
Envelope msg(F fill) {
  Envelope e;
  e.stream = 7;
  fill(e.body);
  return e;
}

// The number is the id of the last input the computer has taken. The view drops its pending inputs
// up to that id and sends the later ones again.
Envelope attached(std::uint64_t acked) {
  return msg([&](Envelope::Body& b) { b.set_attached(v1::Attached{std::nullopt, acked, false}); });
}
// The sequence is the output position at which this screen was taken. It becomes the view's
// output_offset, so the next output has to start exactly there. Packed history is left unset, and
// tests that need it add it afterwards.
Envelope snapshot(std::uint64_t seq, std::string screen, std::uint32_t rows = 5,
                  std::uint32_t cols = 20) {
  return msg([&](Envelope::Body& b) {
    v1::Snapshot s;
    s.seq = seq;
    s.rows = rows;
    s.cols = cols;
    s.screen = bytes(screen);
    b.set_snapshot(std::move(s));
  });
}
// The sequence is the position of the first byte of the data, so handling it moves the view to seq
// plus the data's length.
Envelope output(std::uint64_t seq, std::string_view data) {
  return msg([&](Envelope::Body& b) {
    v1::Output o;
    o.seq = seq;
    o.data = bytes(data);
    b.set_output(std::move(o));
  });
}

// Envelopes that carry something other than an input are skipped, so the result holds just the
// re-sent ids, in sending order.
std::vector<std::uint64_t> input_ids(const std::vector<Envelope>& sent) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : sent)
    if (const auto* in = e.body.input()) ids.push_back(in->id);
  return ids;
}

// Needs a view that already has a terminal, as it dereferences it without a check. Trailing blanks
// do not come back: a screen of "$ " reads as "$".
std::string row(const SessionView& v, std::uint32_t n) {
  auto r = term::term_screen_reader(*v.terminal);
  return term::term_row_text(r, n, 200).first;
}

// The random source is declared before the view because members are built in that order and the
// view's initializer uses it. The view starts unattached at 24 by 80, wanting control, in size
// mode 0.
class SessionViewTest : public ::testing::Test {
 protected:
  rt::SeededRandom random{1};
  SessionView v = session_view_new("DEV", "s1", 7, "Phone", 1, 24, 80, true, 0, random);
};

TEST_F(SessionViewTest, InputsWaitForAttachedAndGoAgainAfterTheAcknowledgedOne) {
  // Without an attachment nothing is returned to send, yet each input takes an id (1, 2, 3) and
  // stays pending until it is acknowledged.
  for (auto text : {"a", "b", "c"}) EXPECT_FALSE(session_send_input(v, bytes(text)));
  EXPECT_EQ(v.unacked_count, 3u);
  // Acknowledging 1 on attach removes "a", so 2 and 3 are sent and two inputs stay unacknowledged.
  // They remain pending after sending, since only an acknowledgement removes them.
  auto got = session_handle_msg(v, attached(1));
  EXPECT_EQ(input_ids(got.send), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(got.send[0].stream, 7u);
  EXPECT_EQ(v.unacked_count, 2u);
  EXPECT_TRUE(got.status_changed);

  // Attached now: a new input goes at once, and the ack trims in order.
  auto sent = session_send_input(v, bytes("d"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body.input()->id, 4u);
  // One acknowledgement of 3 clears both 2 and 3 and leaves 4. The true flag marks the input as
  // rejected, and the caller learns of it through input_rejected.
  auto acked = session_handle_msg(v, msg([](Envelope::Body& b) { b.set_input_ack({3, true}); }));
  EXPECT_TRUE(acked.input_rejected);
  ASSERT_EQ(v.pending_inputs.size(), 1u);
  EXPECT_EQ(v.pending_inputs[0].first, 4u);

  // A new attachment (another link) re-sends what is still unacknowledged.
  session_attach_msg(v);
  // Building the attach message already puts the view back to waiting, so "e" gets id 5 and is
  // held. The reply acknowledges 3, and 4 and 5 then go out together.
  EXPECT_FALSE(session_send_input(v, bytes("e")));
  EXPECT_EQ(input_ids(session_handle_msg(v, attached(3)).send), (std::vector<std::uint64_t>{4, 5}));
}

TEST_F(SessionViewTest, AckDropsEverythingUpToItsId) {
  // Starting the counter at 4 gives the three inputs ids 4, 5 and 6. An acknowledgement of 5 must
  // also take 4 with it, leaving just 6.
  v.next_input_id = 4;
  for (auto text : {"x", "y", "z"}) session_send_input(v, bytes(text));
  session_handle_msg(v, msg([](Envelope::Body& b) { b.set_input_ack({5, false}); }));
  ASSERT_EQ(v.pending_inputs.size(), 1u);
  EXPECT_EQ(v.pending_inputs[0].first, 6u);
  EXPECT_EQ(v.unacked_count, 1u);
}

TEST_F(SessionViewTest, OutputNeedsItsPositionAndAScreen) {
  // Before any snapshot: dropped, and an attach without resume asked.
  auto early = session_handle_msg(v, output(0, "hi"));
  // With no screen there is no position to continue from, so the request asks for a fresh start
  // rather than a resume.
  ASSERT_EQ(early.send.size(), 1u);
  ASSERT_TRUE(early.send[0].body.attach());
  EXPECT_FALSE(early.send[0].body.attach()->resume);
  EXPECT_FALSE(early.screen_changed);
  EXPECT_FALSE(v.terminal);

  EXPECT_TRUE(session_handle_msg(v, snapshot(100, "$ ")).screen_changed);
  EXPECT_EQ(v.output_offset, 100u);
  EXPECT_EQ(row(v, 0), "$");

  auto in_step = session_handle_msg(v, output(100, "echo hi\r\nhi\r\n"));
  EXPECT_TRUE(in_step.screen_changed);
  EXPECT_TRUE(in_step.send.empty());
  // The 13 bytes, counting both line ends, move the position from 100 to 113.
  EXPECT_EQ(v.output_offset, 113u);
  EXPECT_EQ(row(v, 0), "$ echo hi");
  EXPECT_EQ(row(v, 1), "hi");

  // Output that does not unpack is dropped without moving the position.
  auto broken = output(113, "garbage");
  // Marks the data as packed, with 50 bytes expected after unpacking, which "garbage" cannot
  // yield.
  broken.body.output()->compression = 1;
  broken.body.output()->raw_len = 50;
  auto dropped = session_handle_msg(v, broken);
  EXPECT_FALSE(dropped.screen_changed);
  EXPECT_TRUE(dropped.send.empty());
  EXPECT_EQ(v.output_offset, 113u);

  // A gap: nothing applied, a resuming attach from what the view holds.
  auto gap = session_handle_msg(v, output(200, "lost"));
  // The view stands at 113 and the output starts at 200, so bytes 113 to 199 are missing. Drawing
  // it would corrupt the screen, so the view asks to resume from 113 and counts as unattached
  // until the computer answers.
  ASSERT_EQ(gap.send.size(), 1u);
  const auto* a = gap.send[0].body.attach();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->resume);
  EXPECT_EQ(a->resume_seq, 113u);
  EXPECT_EQ(v.output_offset, 113u);
  EXPECT_FALSE(v.attached);
}

TEST_F(SessionViewTest, BrokenPackedHistoryStillRestoresTheScreen) {
  auto s = snapshot(5, "screen");
  // The history travels apart from the screen, so failing to unpack it costs the scrollback alone.
  // The screen and the position 5 are still taken.
  s.body.snapshot()->packed = bytes("not zstd at all");
  s.body.snapshot()->packed_len = 100;
  EXPECT_TRUE(session_handle_msg(v, s).screen_changed);
  ASSERT_TRUE(v.terminal);
  EXPECT_EQ(row(v, 0), "screen");
  EXPECT_EQ(v.output_offset, 5u);
}

TEST_F(SessionViewTest, AttachAnnouncesSizeIdentityAndFeatures) {
  auto e = session_attach_msg(v);
  const auto& a = *e.body.attach();
  EXPECT_EQ(a.session_id, "s1");
  EXPECT_EQ(a.client_name, "Phone");
  // The kind given to session_view_new is not always announced as it was: 1 goes out as 2, while
  // the 3 at the end of this test stays 3.
  EXPECT_EQ(a.client_kind, 2);
  EXPECT_EQ(a.client_instance, v.client_instance);
  EXPECT_EQ(std::pair(a.rows, a.cols), std::pair(24u, 80u));
  EXPECT_TRUE(a.want_control);
  // No snapshot has arrived yet, so there is nothing to resume.
  EXPECT_FALSE(a.resume);
  EXPECT_EQ(a.features, (std::vector<std::string>{"packed_history", "ghostty_vt=1.0.2"}));
  EXPECT_TRUE(a.device_id.empty());
  EXPECT_EQ(session_view_new("D", "s", 1, "n", 3, 1, 1, false, 0, random).client_kind, 3u);
}

TEST_F(SessionViewTest, SizeToAnnounce) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::uint16_t own_rows, own_cols;
    std::pair<std::uint16_t, std::uint16_t> want;
  };
  // The own size counts in mode 1 and only when both sides are set. With 40 rows but 0 columns the
  // view announces the requested 24 by 80, never a mix of the two.
  const Case cases[] = {
      {"fit with an own size", 1, 40, 100, {40, 100}},
      {"fit with no own columns", 1, 40, 0, {24, 80}},
      {"other mode", 0, 40, 100, {24, 80}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    v.size_mode = k.mode;
    v.own_rows = k.own_rows;
    v.own_cols = k.own_cols;
    EXPECT_EQ(session_size_to_announce(v), k.want);
  }
}

TEST_F(SessionViewTest, ControlStateDerivesTheSizeFlags) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    bool you_control;
    std::int32_t size;
    bool forced, elsewhere, own_taken, resize_sent;
  };
  // In these cases a non-zero size means it was set elsewhere. The size is forced for a
  // controlling view with size 2, or with size 0 while not fitting. The reported 30 by 90 becomes
  // the own size whenever it is not forced. Only control with size 0 outside mode 1 makes the view
  // send its own resize.
  const Case cases[] = {
      {"another controls, size set", 0, false, 1, false, true, true, false},
      {"another controls", 0, false, 0, false, false, true, false},
      {"you control, default, not fitting", 0, true, 0, true, false, false, true},
      {"you control, fitting", 1, true, 0, false, false, true, false},
      {"you control, size 1", 0, true, 1, false, true, true, false},
      {"you control, size 2", 0, true, 2, true, true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new view for each case keeps an own size taken in one case from showing up in the next.
    SessionView w = session_view_new("DEV", "s1", 7, "Phone", 1, 24, 80, true, k.mode, random);
    auto got = session_handle_msg(w, msg([&](Envelope::Body& b) {
                                    v1::ControlState cs;
                                    cs.controller = v1::Participant{1, 9, "Desk", 0};
                                    cs.rows = 30;
                                    cs.cols = 90;
                                    cs.you_control = k.you_control;
                                    cs.size = k.size;
                                    cs.local_active = true;
                                    b.set_control_state(std::move(cs));
                                  }));
    EXPECT_EQ(w.size_forced, k.forced);
    EXPECT_EQ(w.size_set_elsewhere, k.elsewhere);
    EXPECT_EQ(w.own_rows == 30 && w.own_cols == 90, k.own_taken);
    // The size check comes first so that the first element is not read when nothing was sent.
    EXPECT_EQ(got.send.size() == 1 && got.send[0].body.resize(), k.resize_sent);
    EXPECT_TRUE(w.control_known && w.local_active);
    EXPECT_EQ(w.controller_name, "Desk");
    EXPECT_TRUE(got.screen_changed && got.status_changed);
  }
}

TEST_F(SessionViewTest, ResizeWaitsForTheOutputItBelongsTo) {
  // The resize carries position 12 while the view stands at 10, so the old 5 by 20 still applies
  // to the two bytes between. The output "ab" brings the view to 12, and only then does the
  // terminal become 8 by 30.
  session_handle_msg(v, snapshot(10, "x", 5, 20));
  session_handle_msg(v, msg([](Envelope::Body& b) {
                       v1::ControlState cs;
                       cs.rows = 8;
                       cs.cols = 30;
                       cs.seq = 12;
                       b.set_control_state(std::move(cs));
                     }));
  EXPECT_EQ(term::term_size(*v.terminal), (Size{5, 20}));
  session_handle_msg(v, output(10, "ab"));
  EXPECT_EQ(term::term_size(*v.terminal), (Size{8, 30}));
  EXPECT_FALSE(v.pending_resize);
}

TEST_F(SessionViewTest, ControlRequestsAndSizeMode) {
  // Reclaim works once: it sets the second field of the next control request and is then cleared.
  v.reclaim = true;
  auto take = session_resize_msgs(v, true, true);
  // The resize goes before the control request. Releasing control, below, sends the request alone,
  // with all its fields at their defaults.
  ASSERT_EQ(take.size(), 2u);
  EXPECT_TRUE(take[0].body.resize());
  EXPECT_EQ(*take[1].body.control_request(), (v1::ControlRequest{true, true, false}));
  EXPECT_FALSE(v.reclaim);
  auto release = session_resize_msgs(v, false, true);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(*release[0].body.control_request(), (v1::ControlRequest{}));

  EXPECT_FALSE(session_size_mode_set(v, 0));  // unchanged
  EXPECT_FALSE(session_size_mode_set(v, 1));  // not in control
  // With control held, a changed mode is told to the computer through a resize message that
  // carries the new mode.
  v.you_control = true;
  auto r = session_size_mode_set(v, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.resize()->mode, 2);
}

TEST_F(SessionViewTest, SubscribeCarriesTheConversationOnlyWithASequence) {
  EXPECT_FALSE(session_subscribe_msg(v, true));  // not attached: only remembered
  auto got = session_handle_msg(v, attached(0));
  // Attaching sends the remembered subscription. No inputs were pending, so it is the only
  // message.
  ASSERT_EQ(got.send.size(), 1u);
  EXPECT_EQ(*got.send[0].body.agent_subscribe(), (v1::AgentSubscribe{0, false, 300, ""}));

  session_handle_msg(v, msg([](Envelope::Body& b) {
                       v1::AgentEvents ev;
                       ev.conversation = "conv-1";
                       // The sequences come out of order on purpose: the view must keep the
                       // highest, 42, and not the last one seen, 41.
                       for (std::uint64_t s : {40, 42, 41}) {
                         v1::AgentEvent e;
                         e.seq = s;
                         ev.events.push_back(e);
                       }
                       b.set_agent_events(std::move(ev));
                     }));
  EXPECT_EQ(*session_subscribe_msg(v, true)->body.agent_subscribe(),
            (v1::AgentSubscribe{42, false, 300, "conv-1"}));
  // Unsubscribing sets the second field and goes back to sequence 0, although the view still holds
  // position 42.
  EXPECT_EQ(*session_subscribe_msg(v, false)->body.agent_subscribe(),
            (v1::AgentSubscribe{0, true, 300, ""}));

  // Older events leave the position alone; a new conversation resets it.
  auto older = msg([](Envelope::Body& b) {
    v1::AgentEvents ev;
    ev.conversation = "conv-2";
    ev.older = true;
    b.set_agent_events(std::move(ev));
  });
  EXPECT_TRUE(session_handle_msg(v, older).agent_events);
  EXPECT_EQ(v.after_seq, 42u);
  // The same message without the older mark counts as current. Its conversation differs from the
  // one held, so 42, which belonged to conv-1, is dropped for 0.
  older.body.agent_events()->older = false;
  session_handle_msg(v, older);
  EXPECT_EQ(v.after_seq, 0u);
  EXPECT_EQ(v.conversation, "conv-2");
}

TEST_F(SessionViewTest, EndingsAndErrors) {
  struct Case {
    const char* name;
    Envelope e;
    std::optional<std::string> ended;
    bool gone, lost;
  };
  // An exit code of zero or more is shown as "exit N" even if a text comes along, and -1 shows the
  // text instead. Error 3 means the session is gone, error 8 loses the attachment, and error 5
  // ends the view with its message.
  const Case cases[] = {
      {"exit 0", msg([](Envelope::Body& b) {
         b.set_session_ended({0, "ignored"});
       }),
       "exit 0", false, false},
      {"exit 130", msg([](Envelope::Body& b) {
         b.set_session_ended({130, ""});
       }),
       "exit 130", false, false},
      {"killed", msg([](Envelope::Body& b) {
         b.set_session_ended({-1, "killed"});
       }),
       "killed", false, false},
      {"gone", msg([](Envelope::Body& b) {
         b.set_error({3, "no session", ""});
       }),
       std::nullopt, true, false},
      {"refused", msg([](Envelope::Body& b) {
         b.set_error({8, "busy", ""});
       }),
       std::nullopt, false, true},
      {"other", msg([](Envelope::Body& b) {
         b.set_error({5, "it broke", ""});
       }),
       "it broke", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one view and the refused one detaches it, so the flag is set again each
    // time.
    v.attached = true;
    auto got = session_handle_msg(v, k.e);
    EXPECT_EQ(got.ended, k.ended);
    EXPECT_EQ(got.gone, k.gone);
    EXPECT_EQ(got.attachment_lost, k.lost);
    EXPECT_EQ(v.attached, !k.lost);
  }
  v.attached = false;
  // An agent action needs an attachment; without one there is no message to send.
  EXPECT_FALSE(session_agent_action(v, 9, {}));
  v.attached = true;
  EXPECT_EQ(session_agent_action(v, 9, {})->body.agent_action()->id, 9u);
}

TEST(ReattachTiming, DoublesFrom150msToAtMost5s) {
  rt::ManualClock clock;
  ReattachTiming t;
  EXPECT_TRUE(t.on_attached());
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    // Each loss sets the deadline from the time passed in and then doubles the next wait: 150, 300
    // and so on to 4800, where doubling would give 9600 and the limit of 5000 takes over. The
    // deadline itself already counts as due.
    const auto now = clock.now();
    t.on_lost(now);
    waits.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - now).count());
    EXPECT_FALSE(t.due(now));
    EXPECT_TRUE(t.due(*t.deadline));
    clock.advance(std::chrono::seconds{1});
  }
  EXPECT_EQ(waits, (std::vector<long>{150, 300, 600, 1200, 2400, 4800, 5000, 5000}));
  // A successful attachment clears the pending deadline and puts the wait back to its first value,
  // so a later loss is retried quickly again.
  t.on_attached();
  EXPECT_FALSE(t.deadline);
  EXPECT_FALSE(t.lost_at);
  EXPECT_EQ(t.delay, ReattachTiming::kFirst);
}

TEST_F(SessionViewTest, KeysEncodeWithoutATerminalToo) {
  // Before the first snapshot the view has no terminal to encode keys with, so Enter has to work
  // from defaults and give the same carriage return.
  auto enter = term::term_key_event_new("Enter", 0);
  EXPECT_EQ(session_key_input(v, enter), "\r");
  session_handle_msg(v, snapshot(0, ""));
  EXPECT_EQ(session_key_input(v, enter), "\r");
}

}  // namespace
}  // namespace tamba::core::session_view
