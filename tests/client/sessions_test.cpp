// The sessions owner by itself: what its steps ask to be sent and told.
#include <gtest/gtest.h>

#include "tamba-core/client/sessions.hpp"
#include "tamba-core/view/frame.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using Instant = rt::Clock::TimePoint;

// A layer that frames every publish, with the notice it is given, and
// acknowledges a set output sequence.
struct FramePort final : SessionsPort {
  std::vector<std::uint32_t> closed;
  std::optional<term::TermEvent> notice;
  std::uint64_t ack = 0;
  void close(std::uint32_t session) override { closed.push_back(session); }
  std::optional<event::ViewUpdate> view_update(std::uint32_t session, const Session&,
                                               bool) override {
    auto f = std::make_shared<view::ViewFrame>();
    if (notice) f->notices.push_back(*notice);
    return event::ViewUpdate{session, std::move(f)};
  }
  std::optional<Envelope> output_ack(std::uint32_t, const Session& s) override {
    if (ack == 0) return std::nullopt;
    Envelope env;
    env.stream = s.stream;
    env.body.set_output_ack({}).seq = std::exchange(ack, 0);
    return env;
  }
};

class SessionsOwner : public ::testing::Test {
 protected:
  SessionsOwner() : port_(std::make_shared<FramePort>()), sessions_(port_) {
    add(1, "desk", 11);
    add(2, "desk", 12);
    add(3, "lap", 13);
  }
  void add(std::uint32_t n, std::string device, std::uint32_t stream) {
    Session s;
    s.device_id = std::move(device);
    s.session_id = "s" + std::to_string(n);
    s.stream = stream;
    sessions_.table()[n] = std::move(s);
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
      k.push_back(device + " " + std::to_string(env.stream) + " " + what);
    }
    return k;
  }

  Instant t0_{};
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
    EXPECT_EQ(*sessions_.find(1)->reattach_at, t0_ + wait);
  }
}

TEST_F(SessionsOwner, ReattachmentsThatAreDueGoOnlyToComputersWithALink) {
  for (std::uint32_t n : {1u, 3u}) sessions_.find(n)->reattach_at = t0_ + 1s;
  auto linked = [](const std::string& id) { return id == "desk"; };
  EXPECT_TRUE(sent(sessions_.tick(t0_ + 999ms, linked, "me", 2)).empty());
  auto out = sessions_.tick(t0_ + 1s, linked, "me", 2);
  EXPECT_EQ(sent(out), std::vector<std::string>{"desk 11 attach"});
  EXPECT_TRUE(sessions_.find(1)->attached);
  EXPECT_FALSE(sessions_.find(1)->reattach_at);
  EXPECT_TRUE(sessions_.find(3)->reattach_at);  // waits for its link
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
    auto port = std::make_shared<FramePort>();
    Sessions owner(port);
    for (auto& [n, s] : sessions_.table()) owner.table()[n] = s;
    for (std::uint32_t n : {1u, 2u, 3u}) owner.mark_dirty(n);
    auto out = c.step(owner);
    EXPECT_EQ(kinds(out), c.told);
    EXPECT_EQ(sent(out), c.sent);
    std::vector<std::uint32_t> left;
    for (auto& [n, s] : owner.table()) left.push_back(n);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(std::set<std::uint32_t>(left.begin(), left.end()), owner.dirty());
    std::set<std::uint32_t> closed(port->closed.begin(), port->closed.end());
    for (std::uint32_t n : {1u, 2u, 3u}) EXPECT_EQ(closed.count(n), 1u - owner.table().count(n));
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

}  // namespace
}  // namespace tamba::core::client
