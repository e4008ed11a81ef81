// The sessions layer: what is done to one session's screen. The running
// client's layer gives each session a terminal view and overrides these;
// the defaults are the least the engine's flows need: sessions with no
// terminal.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamba-core/engine/client/events.hpp"
#include "tamba-core/engine/client/session_msgs.hpp"
#include "tamba-core/session/session_view/view.hpp"
#include "tamba-core/session/view/frame.hpp"

namespace tamba::core::client {

// A session's terminal as the sessions layer keeps it: the view with its
// headless terminal and what the user interface was last shown of it.
struct SessionScreen {
  session_view::SessionView view;
  view::ViewBook book;
  std::uint16_t rows = 0, cols = 0;  // the size of the last ControlState
  std::uint64_t acked = 0;           // the output sequence last acknowledged
};

// One open terminal session.
struct Session {
  // Unique per client: the view's stream on the computer's link.
  std::string device_id;
  std::string session_id;
  std::uint64_t client_instance = 0;
  std::uint32_t stream = 0;
  bool attached = false;  // an Attach went out on the current link
  std::uint16_t cols = 80, rows = 24;
  std::uint32_t size_mode = 2;
  std::int32_t scroll = 0;
  bool control_held = false;
  bool want_control = false;
  bool agent_only = false;
  bool bracketed_paste = false;  // the terminal's mode 2004
  std::uint64_t next_input_id = 1;
  // When to attach again after a lost attachment, and the live flag.
  session_view::ReattachTiming reattach;
  // A notification of the session's program waiting to be told: raised by
  // the first one, told 2 s later with the newest text, so a burst is one.
  std::optional<rt::Clock::TimePoint> notice_at;
  std::string notice_title, notice_body;
  // The terminal, when the sessions layer gives the session one.
  std::unique_ptr<SessionScreen> screen;
};

// What one message on a session's stream did, for the actor to act on.
struct SessionUpdate {
  std::uint32_t session = 0;
  std::vector<Envelope> send;  // for the same computer, in order
  bool attached = false;       // the computer confirmed the attachment
  bool attachment_lost = false;
  bool screen_changed = false;
  bool status_changed = false;
  bool input_rejected = false;
  bool gone = false;                 // the computer has no such session (`ended` is "gone")
  std::optional<std::string> ended;  // the session is over, with this text
  // The view's state, when it changed or the attachment came or went.
  std::optional<event::SessionState> status;
  // For the conversation owner: agent events on the session's own stream.
  std::optional<proto::v1::AgentEvents> agent_events;
  std::optional<event::AgentActionResult> action_result;
};

class SessionsPort {
 public:
  virtual ~SessionsPort() = default;

  // The session was opened: its screen, when this layer gives it one.
  virtual void open(Session& s, const std::string& own_name, std::uint32_t device_kind) {
    (void)s;
    (void)own_name;
    (void)device_kind;
  }
  // The Attach of a session for the current link.
  virtual proto::v1::Attach attach_for(Session& s, const std::string& own_name,
                                       std::uint32_t client_kind);
  // The bytes of one key event ("Enter" gives CR).
  virtual std::string key_input(Session& s, const KeyEvent& key);
  // Whether the session's program asked for bracketed pastes.
  virtual bool bracketed_paste(const Session& s) { return s.bracketed_paste; }
  // Whether the session's computer offers that feature for it.
  virtual bool has_feature(const Session& s, std::string_view name) {
    (void)s;
    (void)name;
    return false;
  }
  // The Input that carries these bytes, numbered; none while it has to wait
  // for the attachment.
  virtual std::optional<Envelope> input(Session& s, std::string bytes);
  // The AgentAction for the computer, answered under `request_id`; none
  // when it cannot be delivered now.
  virtual std::optional<Envelope> agent_action(Session& s, std::uint64_t request_id,
                                               proto::v1::AgentAction action);
  // What asks for control (`take`) or leaves it; what a new size mode sends.
  virtual std::vector<Envelope> control(Session& s, bool take, bool polite) {
    (void)s;
    (void)take;
    (void)polite;
    return {};
  }
  virtual std::optional<Envelope> size_mode(Session& s, std::uint32_t mode) {
    (void)s;
    (void)mode;
    return std::nullopt;
  }
  // What an envelope on the session's stream did (its `session` is left
  // for the caller); none when this layer does not read it.
  virtual std::optional<SessionUpdate> on_message(Session& s, const Envelope& envelope) {
    (void)s;
    (void)envelope;
    return std::nullopt;
  }
  // The session's state as the user interface is shown it; `live` is
  // whether an Attach went out on the current link.
  virtual event::SessionState status(std::uint32_t session, const Session& s) {
    event::SessionState st;
    st.session = session;
    st.live = s.attached;
    return st;
  }
  // What the user interface is shown of a dirty session (`force`: every
  // row); none when there is nothing to show.
  virtual std::optional<event::ViewUpdate> view_update(std::uint32_t session, Session& s,
                                                       bool force) {
    (void)s;
    (void)force;
    return event::ViewUpdate{session, nullptr};
  }
  // The OutputAck for the output the session's terminal has taken since
  // the last one; none when it has taken nothing new.
  virtual std::optional<Envelope> output_ack(Session& s) {
    (void)s;
    return std::nullopt;
  }
  // Whether the session's terminal holds its output back (a synchronized
  // update under way), which postpones the next flush.
  virtual bool output_held(const Session& s) {
    (void)s;
    return false;
  }
};

}  // namespace tamba::core::client
