// The sessions owner by itself: what its steps ask to be sent and told.
#include <gtest/gtest.h>

#include "tamba-core/engine/client/live_sessions.hpp"
#include "tamba-core/engine/client/sessions.hpp"
#include "tamba-core/engine/client/texts.hpp"
#include "tamba-core/session/view/frame.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using Instant = rt::Clock::TimePoint;

// A layer that frames every publish, with the notice it is given, and
// acknowledges a set output sequence.
struct FramePort final : SessionsPort {
  std::optional<term::TermEvent> notice;
  std::uint64_t ack = 0;
  bool held = false;
  std::optional<event::ViewUpdate> view_update(std::uint32_t session, Session&, bool) override {
    auto f = std::make_shared<view::ViewFrame>();
    if (notice) f->notices.push_back(*notice);
    return event::ViewUpdate{session, std::move(f)};
  }
  // Every envelope is read; what it says is left to the table's steps.
  std::optional<SessionUpdate> on_message(Session&, const Envelope& env) override {
    SessionUpdate u;
    u.attached = env.body.attached() != nullptr;
    return u;
  }
  bool output_held(const Session&) override { return held; }
  std::optional<Envelope> output_ack(Session& s) override {
    if (ack == 0) return std::nullopt;
    Envelope env;
    env.stream = s.stream;
    env.body.set_output_ack({}).seq = std::exchange(ack, 0);
    return env;
  }
};

class SessionsOwner : public ::testing::Test {
 protected:
  SessionsOwner() : port_(std::make_shared<FramePort>()), sessions_(port_, random_) {
    three(sessions_);
  }
  // Sessions 1 and 2 on "desk" (streams 11, 12), 3 on "lap" (13).
  static void three(Sessions& owner) {
    add(owner, 1, "desk", 11);
    add(owner, 2, "desk", 12);
    add(owner, 3, "lap", 13);
  }
  static void add(Sessions& owner, std::uint32_t n, std::string device, std::uint32_t stream) {
    Session s;
    s.device_id = std::move(device);
    s.session_id = "s" + std::to_string(n);
    s.stream = stream;
    owner.insert(n, std::move(s));
  }
  static std::vector<std::string> kinds(const SessionsOut& out) {
    std::vector<std::string> k;
    for (const auto& ev : out.events) {
      if (const auto* r = std::get_if<event::SessionRemoved>(&ev)) {
        k.push_back("removed " + std::to_string(r->session) + " " + r->reason);
      } else if (const auto* v = std::get_if<event::ViewUpdate>(&ev)) {
        k.push_back("view " + std::to_string(v->session));
      } else if (const auto* n = std::get_if<event::SessionNotice>(&ev)) {
        k.push_back("notice " + std::to_string(n->session) + " " + n->title + "/" + n->body);
      } else if (std::get_if<event::InputRejected>(&ev)) {
        k.push_back("rejected");
      } else if (const auto* st = std::get_if<event::SessionState>(&ev)) {
        k.push_back("state " + std::to_string(st->session));
      } else if (const auto* a = std::get_if<event::AgentActionResult>(&ev)) {
        k.push_back("failed " + std::to_string(a->request_id) + " " + a->result.message);
      } else if (const auto* e = std::get_if<event::ErrorText>(&ev)) {
        k.push_back("error " + e->device_id);
      } else {
        k.push_back("other");
      }
    }
    return k;
  }
  static std::vector<std::string> sent(const SessionsOut& out) {
    std::vector<std::string> k;
    for (const auto& [device, env] : out.send) {
      std::string what = env.body.attach()       ? "attach"
                         : env.body.detach()     ? "detach"
                         : env.body.output_ack() ? "ack"
                                                 : "other";
      if (const auto* in = env.body.input()) {
        what =
            "input " + std::to_string(in->id) + " " + std::string(in->data.begin(), in->data.end());
      } else if (const auto* r = env.body.resize()) {
        what = "resize " + std::to_string(r->cols) + "x" + std::to_string(r->rows);
      } else if (const auto* cr = env.body.control_request()) {
        what = cr->hand_back ? "hand back" : "control";
      } else if (const auto* act = env.body.agent_action()) {
        what = "action " + std::to_string(act->id);
        if (const auto* send = act->action.send()) what += " " + send->text;
      } else if (const auto* e = env.body.end_session()) {
        what = "end " + e->session_id;
      } else if (const auto* n = env.body.set_note()) {
        what = "note " + n->session_id + " " + n->note;
      }
      k.push_back(device + " " + std::to_string(env.stream) + " " + what);
    }
    return k;
  }

  Instant t0_{};
  rt::SeededRandom random_{3};
  std::shared_ptr<FramePort> port_;
  Sessions sessions_;
};

TEST_F(SessionsOwner, ALostAttachmentWaitsLongerEachTimeUntilOneIsConfirmed) {
  const std::vector<std::pair<bool, rt::Clock::Duration>> steps = {
      {false, 150ms},  {false, 300ms},  {false, 600ms},  {false, 1200ms},
      {false, 2400ms}, {false, 4800ms}, {false, 5000ms}, {true, 150ms}};
  for (const auto& [confirm, wait] : steps) {
    SessionUpdate u;
    u.session = 1;
    u.attached = true;
    if (confirm) sessions_.update("desk", std::move(u), t0_);
    u = {};
    u.session = 1;
    u.attachment_lost = true;
    sessions_.update("desk", std::move(u), t0_);
    EXPECT_EQ(*sessions_.find(1)->reattach.deadline, t0_ + wait);
  }
}

TEST_F(SessionsOwner, ReattachmentsThatAreDueGoOnlyToComputersWithALink) {
  for (std::uint32_t n : {1u, 3u}) sessions_.find(n)->reattach.deadline = t0_ + 1s;
  auto linked = [](const std::string& id) { return id == "desk"; };
  EXPECT_TRUE(sent(sessions_.tick(t0_ + 999ms, linked, "me", 2)).empty());
  auto out = sessions_.tick(t0_ + 1s, linked, "me", 2);
  EXPECT_EQ(sent(out), std::vector<std::string>{"desk 11 attach"});
  EXPECT_TRUE(sessions_.find(1)->attached);
  EXPECT_FALSE(sessions_.find(1)->reattach.deadline);
  EXPECT_TRUE(sessions_.find(3)->reattach.deadline);  // waits for its link
  EXPECT_EQ(sent(sessions_.attach_all("lap", "me", 2)), std::vector<std::string>{"lap 13 attach"});
}

TEST_F(SessionsOwner, TheEndsOfSessions) {
  struct Case {
    const char* name;
    std::function<SessionsOut(Sessions&)> step;
    std::vector<std::string> told, sent;
    std::vector<std::uint32_t> left;
  };
  auto ended = [](bool gone) {
    return [gone](Sessions& s) {
      SessionUpdate u;
      u.session = 2;
      u.gone = gone;
      u.ended = gone ? "gone" : "exited";
      u.input_rejected = true;
      return s.update("desk", std::move(u), {});
    };
  };
  const std::vector<Case> cases = {
      {"ended: its last screen first",
       ended(false),
       {"rejected", "view 2", "removed 2 exited"},
       {},
       {1, 3}},
      {"gone: no screen", ended(true), {"rejected", "removed 2 gone"}, {}, {1, 3}},
      {"unpaired",
       [](Sessions& s) { return s.unpaired("desk"); },
       {"removed 1 unpaired", "removed 2 unpaired"},
       {},
       {3}},
      {"closed", [](Sessions& s) { return s.close(3); }, {}, {"lap 13 detach"}, {1, 2}},
      {"closed, unknown", [](Sessions& s) { return s.close(9); }, {}, {}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions owner(std::make_shared<FramePort>(), random_);
    three(owner);
    for (std::uint32_t n : {1u, 2u, 3u}) owner.mark_dirty(n);
    auto out = c.step(owner);
    EXPECT_EQ(kinds(out), c.told);
    EXPECT_EQ(sent(out), c.sent);
    std::vector<std::uint32_t> left;
    for (auto& [n, s] : owner.table()) left.push_back(n);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(std::set<std::uint32_t>(left.begin(), left.end()), owner.dirty());
    // What left the table no longer takes its stream's envelopes.
    for (auto [n, stream] : {std::pair{1u, 11u}, {2u, 12u}, {3u, 13u}}) {
      Envelope env;
      env.stream = stream;
      env.body.set_attached({});
      EXPECT_EQ(owner.take(n == 3 ? "lap" : "desk", env).has_value(), owner.table().count(n) == 1);
    }
  }
}

TEST_F(SessionsOwner, TheFlushShowsTheDirtyOnesAndAcknowledgesWhatWasTaken) {
  SessionUpdate u;
  u.session = 3;
  u.screen_changed = true;
  sessions_.update("lap", std::move(u), t0_);
  port_->ack = 40;
  auto out = sessions_.flush(t0_);
  EXPECT_EQ(kinds(out), std::vector<std::string>{"view 3"});
  EXPECT_EQ(sent(out), std::vector<std::string>{"lap 13 ack"});
  EXPECT_TRUE(sessions_.dirty().empty());
  EXPECT_TRUE(sessions_.flush(t0_).events.empty());
}

TEST_F(SessionsOwner, ABurstOfNotificationsIsToldOnceTwoSecondsAfterTheFirst) {
  auto linked = [](const std::string&) { return true; };
  port_->notice = term::TermEvent{term::TermEvent::Kind::Notification, "a", "first"};
  sessions_.publish(1, false, t0_);
  port_->notice = term::TermEvent{term::TermEvent::Kind::Notification, "b", "newest"};
  sessions_.publish(1, false, t0_ + 1s);
  EXPECT_TRUE(sessions_.tick(t0_ + 2s, linked, "me", 2).events.empty());
  EXPECT_EQ(kinds(sessions_.tick(t0_ + 2001ms, linked, "me", 2)),
            std::vector<std::string>{"notice 1 b/newest"});
  EXPECT_TRUE(sessions_.tick(t0_ + 5s, linked, "me", 2).events.empty());
}

TEST_F(SessionsOwner, TheCommandsOfTheUserInterface) {
  struct Case {
    const char* name;
    std::function<SessionsOut(Sessions&)> step;
    std::vector<std::string> sent{}, told{}, connect{};
  };
  auto attached = [](std::uint32_t n) {
    return [n](Sessions& s) {
      s.find(n)->attached = true;
      return SessionsOut{};
    };
  };
  auto then = [](auto first, auto second) {
    return [first, second](Sessions& s) {
      first(s);
      return second(s);
    };
  };
  proto::v1::AgentAction action;
  action.id = 5;
  const std::vector<Case> cases = {
      {"opened with a link: attached on the next stream",
       [](Sessions& s) {
         return s.open({"desk", "s9", 2, 9, 100, 30}, true, "me", 2);
       },
       {"desk 1 attach"}},
      {"opened without one: a link is wanted",
       [](Sessions& s) {
         return s.open({"lap", "s9", 2, 9}, false, "me", 2);
       },
       {},
       {},
       {"lap"}},
      {"input",
       [](Sessions& s) {
         return s.on(msg::SendInput{"ls", 1});
       },
       {"desk 11 input 1 ls"}},
      {"input, empty",
       [](Sessions& s) {
         return s.on(msg::SendInput{"", 1});
       }},
      {"input, unknown session",
       [](Sessions& s) {
         return s.on(msg::SendInput{"ls", 9});
       }},
      {"a key repeated, at most 400 times",
       [](Sessions& s) {
         return s.on(msg::SendKey{KeyEvent{"x", 0}, 3, 1000});
       },
       {"lap 13 input 1 " + std::string(400, 'x')}},
      {"a key with no bytes",
       [](Sessions& s) {
         return s.on(msg::SendKey{KeyEvent{"F13", 0}, 3});
       }},
      {"text, submitted",
       [](Sessions& s) {
         return s.on(msg::SendText{"a\r\nb\x1b", 1, true});
       },
       {"desk 11 input 1 a\rb\r"}},
      {"paths typed as words",
       [](Sessions& s) {
         return s.on(msg::InsertPaths{{"/a b"}, 2});
       },
       {"desk 12 input 1 '/a b' "}},
      {"resized before the attachment: kept, not sent",
       [](Sessions& s) {
         return s.on(msg::ResizeSession{1, 120, 40});
       }},
      {"resized, clamped",
       then(attached(1),
            [](Sessions& s) {
              return s.on(msg::ResizeSession{1, 0, 1});
            }),
       {"desk 11 resize 2x2"}},
      {"resized in the computer's size mode", then(attached(1),
                                                   [](Sessions& s) {
                                                     s.on(msg::SetSizeMode{1, 1});
                                                     return s.on(msg::ResizeSession{1, 100, 40});
                                                   })},
      {"scrolled: shown at the next flush, nothing sent",
       [](Sessions& s) {
         s.on(msg::ScrollSession{2, 300});
         return s.flush({});
       },
       {},
       {"view 2"}},
      {"control handed back",
       [](Sessions& s) { return s.on(msg::HandBackControl{3}); },
       {"lap 13 hand back"}},
      {"redrawn: the frame, then the state",
       [](Sessions& s) { return s.redraw({2}, {}); },
       {},
       {"view 2", "state 2"}},
      {"an action under the request's id",
       [action](Sessions& s) {
         return s.on(msg::AgentAction{action, 42, 1});
       },
       {"desk 11 action 42"}},
      {"an action for no session fails at once",
       [action](Sessions& s) {
         return s.on(msg::AgentAction{action, 42, 9});
       },
       {},
       {"failed 42 " + text_agent_not_connected()}},
      {"images to a computer without the feature go as paths",
       [](Sessions& s) {
         return s.on(msg::SendImages{2, "look", {"/i.png"}, false, 7, ""});
       },
       {"desk 12 action 7 /i.png\n\nlook"}},
      {"session ended",
       [](Sessions& s) {
         return s.end_session({"desk", "s1"}, true);
       },
       {"desk 0 end s1"}},
      {"session ended, no link",
       [](Sessions& s) {
         return s.end_session({"desk", "s1"}, false);
       },
       {},
       {"error desk"}},
      {"note set",
       [](Sessions& s) {
         return s.set_note({"lap", "s3", "hi"}, true);
       },
       {"lap 0 note s3 hi"}},
      {"note set, no link",
       [](Sessions& s) {
         return s.set_note({"lap", "s3", "hi"}, false);
       },
       {},
       {"error lap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions owner(std::make_shared<FramePort>(), random_);
    three(owner);
    auto out = c.step(owner);
    EXPECT_EQ(sent(out), c.sent);
    EXPECT_EQ(kinds(out), c.told);
    EXPECT_EQ(out.connect, c.connect);
  }
}

TEST_F(SessionsOwner, EnvelopesReachTheSessionOfTheirStreamAndComputer) {
  Envelope env;
  env.stream = 12;
  env.body.set_attached({});
  EXPECT_EQ(sessions_.take("desk", env)->session, 2u);
  EXPECT_FALSE(sessions_.take("lap", env));  // another computer's stream 12
  env.stream = 0;
  EXPECT_FALSE(sessions_.take("desk", env));
  // Opened again under its number, a session leaves its old stream behind.
  sessions_.open({"desk", "s2", 2, 2}, false, "me", 2);
  env.stream = 12;
  EXPECT_FALSE(sessions_.take("desk", env));
  env.stream = sessions_.find(2)->stream;
  EXPECT_EQ(sessions_.take("desk", env)->session, 2u);
  EXPECT_EQ(sessions_.size(), 3u);
}

TEST_F(SessionsOwner, TheFlushWaitsForAHeldTerminalAndForTheFramePace) {
  EXPECT_FALSE(sessions_.next_flush(t0_));
  sessions_.mark_dirty(1);
  port_->held = true;
  EXPECT_EQ(sessions_.next_flush(t0_), t0_ + 16ms);
  port_->held = false;
  EXPECT_EQ(sessions_.next_flush(t0_ + 1ms), t0_ + 1ms);
  sessions_.flush(t0_ + 1ms);
  EXPECT_FALSE(sessions_.next_flush(t0_ + 2ms));
  sessions_.mark_dirty(3);
  EXPECT_EQ(sessions_.next_flush(t0_ + 2ms), t0_ + 17ms);  // one frame after the last
}

// With the running client's layer each entry holds its session's screen:
// what comes on the session's stream lands there, and leaves with it.
TEST_F(SessionsOwner, EachEntryHoldsItsSessionsScreen) {
  rt::ManualClock clock;
  Sessions owner(std::make_shared<LiveSessions>(clock, random_), random_);
  owner.open({"desk", "s1", 2, 1}, true, "me", 2);
  owner.open({"lap", "s2", 2, 2}, true, "me", 2);
  ASSERT_TRUE(owner.find(1)->screen);
  ASSERT_EQ(owner.views_of("desk").size(), 1u);
  EXPECT_EQ(owner.views_of("desk")[0]->session_id, "s1");
  const std::uint32_t stream = owner.find(1)->stream;
  auto from_desk = [&](auto fill) {
    Envelope env;
    env.stream = stream;
    fill(env.body);
    auto u = owner.take("desk", env);
    EXPECT_TRUE(u);
    return u ? owner.update("desk", std::move(*u), t0_) : SessionsOut{};
  };
  from_desk([](Envelope::Body& b) { b.set_attached({}); });
  from_desk([](Envelope::Body& b) {
    auto& snap = b.set_snapshot({});
    snap.rows = 24;
    snap.cols = 80;
    snap.screen = proto::Bytes::copy(std::string_view("$ ls"));
  });
  from_desk([](Envelope::Body& b) {
    auto& o = b.set_output({});
    o.data = proto::Bytes::copy(std::string_view("\r\nREADME"));
  });
  EXPECT_EQ(owner.find(1)->screen->view.output_offset, 8u);
  EXPECT_TRUE(owner.find(1)->reattach.live);
  auto out = owner.flush(t0_);
  EXPECT_EQ(kinds(out), std::vector<std::string>{"view 1"});
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(out.send[0].second.body.output_ack()->seq, 8u);
  EXPECT_EQ(owner.find(2)->screen->view.output_offset, 0u);  // the other session's own
  owner.close(1);
  EXPECT_TRUE(owner.views_of("desk").empty());
  EXPECT_EQ(owner.views_of("lap").size(), 1u);
}

}  // namespace
}  // namespace tamba::core::client
