// Session views end to end: a live link to the stand-in computer, which
// hosts each session as a real bash in a pseudo-terminal.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "log/temp_dir.hpp"
#include "support/live_link.hpp"
#include "tamba-core/session/session_view/view.hpp"
#include "tamba-term/screen.hpp"

namespace tamba::testing {
namespace {

namespace v1 = proto::v1;
namespace fs = std::filesystem;

proto::Bytes bytes(std::string_view s) { return proto::Bytes::copy(s); }

std::vector<std::string> rows_of(const session_view::SessionView& v) {
  std::vector<std::string> out;
  if (!v.terminal) return out;
  auto r = term::term_screen_reader(*v.terminal);
  for (std::uint32_t i = 0; i < term::term_size(*v.terminal).first; ++i)
    out.push_back(term::term_row_text(r, i, 400).first);
  return out;
}

std::size_t rows_equal(const session_view::SessionView& v, std::string_view text) {
  std::size_t n = 0;
  for (const auto& row : rows_of(v)) n += row == text;
  return n;
}

// The computer's messages for the views' streams, taken on the link's
// threads and handled on the test's, as the client actor would.
class SessionLive : public ::testing::Test {
 protected:
  explicit SessionLive(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--link", "--shell", "--files-root", dir_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    live_ = std::make_unique<LiveLink>(std::move(args), inbox_.hook());
  }

  session_view::SessionView view(std::uint32_t stream) {
    return session_view::session_view_new("desk", "s1", stream, "Laptop", 1, 24, 80, true, 0,
                                          random_);
  }

  void send(std::optional<Envelope> env) {
    if (env) (void)live_->senders.main.try_send(std::move(*env));
  }
  void send(std::vector<Envelope> envs) {
    for (auto& e : envs) send(std::optional<Envelope>(std::move(e)));
  }

  // Handles the computer's messages until `done` holds for the views.
  bool pump(std::vector<session_view::SessionView*> views, const std::function<bool()>& done,
            std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto env = inbox_.next(deadline);
      if (!env) return false;
      for (session_view::SessionView* v : views) {
        if (env->stream != v->stream) continue;
        auto out = session_handle_msg(*v, *env);
        send(std::move(out.send));
      }
    }
    return true;
  }

  void type(session_view::SessionView& v, std::string_view text) {
    send(session_view::session_send_input(v, bytes(text)));
    send(session_send_input(
        v, bytes(session_view::session_key_input(v, term::term_key_event_new("Enter", 0)))));
  }

  void attach(session_view::SessionView& v) {
    send(std::optional(session_view::session_attach_msg(v)));
    ASSERT_TRUE(pump({&v}, [&] { return v.attached && v.terminal && v.control_known; }));
  }

  tamba::test::TempDir dir_;
  core::rt::SeededRandom random_{7};
  StreamInbox inbox_;
  std::unique_ptr<LiveLink> live_;
};

TEST_F(SessionLive, TypedCommandShowsItsRowAndTheSizeFollowsAResize) {
  auto v = view(7);
  attach(v);
  EXPECT_TRUE(v.you_control);
  type(v, "echo hi");
  ASSERT_TRUE(pump({&v}, [&] { return rows_equal(v, "hi") == 1 && v.unacked_count == 0; }))
      << ::testing::PrintToString(rows_of(v));
  EXPECT_EQ(v.pending_inputs.size(), 0u);

  v.requested_rows = 30;
  v.requested_cols = 100;
  send(session_view::session_resize_msgs(v, true, false));
  ASSERT_FALSE(live_->computer.until("RESIZED session=s1 rows=30 cols=100").empty());
  type(v, "stty size");
  ASSERT_TRUE(pump({&v}, [&] { return rows_equal(v, "30 100") == 1; }))
      << ::testing::PrintToString(rows_of(v));
  EXPECT_EQ(term::term_size(*v.terminal), (std::pair<std::uint16_t, std::uint16_t>{30, 100}));
}

class SessionCut : public SessionLive {
 protected:
  SessionCut() : SessionLive({"--cut-on-input", "4"}) {}
};

// The computer writes the fourth input (the Enter of "echo two") and the
// link goes before its acknowledgement; the next input is lost with the
// link. After a new link the view resumes from its output position and
// sends again only what the computer has not written.
TEST_F(SessionCut, ALinkLostMidInputLosesAndDoublesNothing) {
  auto v = view(7);
  attach(v);
  type(v, "echo one");
  ASSERT_TRUE(pump({&v}, [&] { return rows_equal(v, "one") == 1; }));
  type(v, "echo two");
  ASSERT_FALSE(live_->computer.until("CUT").empty());
  ASSERT_TRUE(live_->link_down());
  type(v, "echo three");
  EXPECT_EQ(v.unacked_count, 4u);  // 3 and 4 unacknowledged, 5 and 6 never arrived

  EXPECT_EQ(v.pending_inputs.front().first, 3u);
  // What came before the cut is handled first, as the actor would.
  ASSERT_TRUE(pump({&v}, [&] { return inbox_.empty(); }));
  EXPECT_EQ(v.pending_inputs.front().first, 4u);

  live_->reconnect();
  send(std::optional(session_view::session_attach_msg(v)));
  ASSERT_TRUE(pump({&v}, [&] { return rows_equal(v, "three") == 1 && v.unacked_count == 0; }))
      << ::testing::PrintToString(rows_of(v));
  EXPECT_EQ(rows_equal(v, "two"), 1u);
  EXPECT_EQ(rows_equal(v, "one"), 1u);

  std::vector<std::string> seen;
  ASSERT_FALSE(live_->computer.until("INPUT session=s1 id=6", &seen).empty());
  std::size_t inputs = 0;
  for (const auto& l : seen) {
    if (l.starts_with("ATTACH")) {
      EXPECT_NE(l.find("resume=1 "), std::string::npos) << l;
    }
    if (l.starts_with("INPUT")) {
      ++inputs;
      EXPECT_EQ(l.find("repeat"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(inputs, 2u);  // 5 and 6, each once
}

// A second view attaching afresh gets the screen and its history from a
// snapshot, packed, and follows the output from there.
TEST_F(SessionLive, AFreshViewRestoresFromASnapshotWithItsHistory) {
  auto v = view(7);
  attach(v);
  type(v, "seq 1 60");
  ASSERT_TRUE(pump({&v}, [&] { return rows_equal(v, "60") == 1; }));

  auto second = view(9);
  second.want_control = false;
  attach(second);
  EXPECT_FALSE(second.you_control);
  EXPECT_EQ(rows_equal(second, "60"), 1u) << ::testing::PrintToString(rows_of(second));
  EXPECT_GE(term::term_scrollback_rows(*second.terminal), 30u);

  type(v, "echo after");
  ASSERT_TRUE(pump({&v, &second}, [&] {
    return rows_equal(v, "after") == 1 && rows_equal(second, "after") == 1 &&
           v.output_offset == second.output_offset;
  })) << ::testing::PrintToString(rows_of(second));
  EXPECT_EQ(rows_of(second), rows_of(v));
}

TEST_F(SessionLive, AnUnknownSessionIsGone) {
  auto v = session_view::session_view_new("desk", "nope", 7, "Laptop", 1, 24, 80, true, 0, random_);
  send(std::optional(session_view::session_attach_msg(v)));
  auto env = inbox_.next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(env);
  EXPECT_TRUE(session_view::session_handle_msg(v, *env).gone);
}

}  // namespace
}  // namespace tamba::testing
