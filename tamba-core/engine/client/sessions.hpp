// The open sessions of the client: one table by session number, each entry
// with the session's state and its screen, and the map from the sessions'
// streams to their numbers. The sessions layer works on one entry's screen.
// Its steps return what is to be sent, told and connected; the actor does it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/engine/client/sessions_port.hpp"
#include "tamba-term/pace.hpp"

namespace tamba::core::client {

struct SessionsOut {
  std::vector<std::pair<std::string, Envelope>> send;  // device id, envelope; in order
  std::vector<ClientEvent> events;                     // in order
  std::vector<std::string> connect;                    // computers a link is wanted for
};

class Sessions {
 public:
  using Instant = rt::Clock::TimePoint;
  using Linked = std::function<bool(const std::string&)>;

  // `random` numbers the sessions' instances; it outlives the owner.
  Sessions(std::shared_ptr<SessionsPort> port, rt::Random& random);

  Session* find(std::uint32_t session);
  const Session* find(std::uint32_t session) const;
  const std::map<std::uint32_t, Session>& table() const { return table_; }
  std::size_t size() const { return table_.size(); }
  bool on_device(const std::string& device_id) const;
  // The open views of that computer's sessions, which its session lists
  // keep up to date.
  std::vector<session_view::SessionView*> views_of(const std::string& device_id);

  // A session under this number (replacing any of that number).
  Session& insert(std::uint32_t session, Session s);
  // The screen changed: the next flush shows it.
  void mark_dirty(std::uint32_t session) { dirty_.insert(session); }
  const std::set<std::uint32_t>& dirty() const { return dirty_; }  // read by tests

  // The commands of the user interface that need nothing but the table.
  SessionsOut on(msg::SendInput m);
  SessionsOut on(msg::SendKey m);
  SessionsOut on(msg::SendText m);
  SessionsOut on(msg::InsertPaths m);
  SessionsOut on(msg::ResizeSession m);
  SessionsOut on(msg::ScrollSession m);
  SessionsOut on(msg::SetControl m);
  SessionsOut on(msg::HandBackControl m);
  SessionsOut on(msg::SetSizeMode m);
  SessionsOut on(msg::AgentAction m);
  SessionsOut on(msg::SendImages m);
  // The others. `linked`: whether the computer has a link now; own name
  // and kind are this device's as the Attach names it.
  SessionsOut open(msg::OpenSession m, bool linked, const std::string& own_name,
                   std::uint32_t device_kind);
  SessionsOut redraw(msg::RedrawSession m, Instant now);
  SessionsOut end_session(msg::EndSession m, bool linked);
  SessionsOut set_note(msg::SetSessionNote m, bool linked);

  // An envelope from a computer on one of its sessions' streams, read by the
  // sessions layer; none for any other.
  std::optional<SessionUpdate> take(const std::string& device_id, const Envelope& envelope);
  // What one message on a session's stream did, acted on.
  SessionsOut update(const std::string& device_id, SessionUpdate u, Instant now);
  // The view frame of one session (`force`: every row).
  SessionsOut publish(std::uint32_t session, bool force, Instant now);
  // When the dirty sessions are next shown: the terminal pacing, later
  // while a terminal holds its output; none when nothing is dirty.
  std::optional<Instant> next_flush(Instant now);
  // Every dirty session's frame, and the acknowledgement of what its
  // terminal took.
  SessionsOut flush(Instant now);
  // The Attach of every session of a computer that got a link.
  SessionsOut attach_all(const std::string& device_id, const std::string& own_name,
                         std::uint32_t client_kind);
  // Notifications that waited 2 s, and the re-attachments that are due on
  // computers with a link.
  SessionsOut tick(Instant now, const Linked& linked, const std::string& own_name,
                   std::uint32_t client_kind);
  // Every waiting re-attachment becomes due now.
  void reattach_now(Instant now);
  // The computer was unpaired: its sessions end.
  SessionsOut unpaired(const std::string& device_id);
  // The session leaves the table; the Detach for its computer.
  SessionsOut close(std::uint32_t session);

 private:
  void publish_into(SessionsOut& out, std::uint32_t session, bool force, Instant now);
  void input_into(SessionsOut& out, std::uint32_t session, std::string bytes);
  void erase(std::map<std::uint32_t, Session>::iterator it);

  std::shared_ptr<SessionsPort> port_;
  rt::Random& random_;
  std::map<std::uint32_t, Session> table_;          // by session number
  std::map<std::uint32_t, std::uint32_t> streams_;  // stream -> session number
  std::set<std::uint32_t> dirty_;
  std::uint32_t next_stream_ = 1;  // the next session's stream
  term::PaceState pace_;
};

}  // namespace tamba::core::client
