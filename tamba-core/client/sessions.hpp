// The open sessions of the client: one table by session number with each
// session's state, handed to the sessions layer for its view. Its steps
// return what is to be sent and told; the actor does it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/client/sessions_port.hpp"

namespace tamba::core::client {

struct SessionsOut {
  std::vector<std::pair<std::string, Envelope>> send;  // device id, envelope; in order
  std::vector<ClientEvent> events;                     // in order
};

class Sessions {
 public:
  using Instant = rt::Clock::TimePoint;

  explicit Sessions(std::shared_ptr<SessionsPort> port);

  SessionsPort& port() { return *port_; }
  Session* find(std::uint32_t session);
  std::map<std::uint32_t, Session>& table() { return table_; }
  const std::map<std::uint32_t, Session>& table() const { return table_; }
  std::size_t size() const { return table_.size(); }
  bool on_device(const std::string& device_id) const;

  // The screen changed: the next flush shows it.
  void mark_dirty(std::uint32_t session) { dirty_.insert(session); }
  const std::set<std::uint32_t>& dirty() const { return dirty_; }

  // What one message on a session's stream did, acted on.
  SessionsOut update(const std::string& device_id, SessionUpdate u, Instant now);
  // The view frame of one session (`force`: every row).
  SessionsOut publish(std::uint32_t session, bool force, Instant now);
  // Every dirty session's frame, and the acknowledgement of what its
  // terminal took.
  SessionsOut flush(Instant now);
  // The Attach of every session of a computer that got a link.
  SessionsOut attach_all(const std::string& device_id, const std::string& own_name,
                         std::uint32_t client_kind);
  // Notifications that waited 2 s, and the re-attachments that are due on
  // computers with a link.
  SessionsOut tick(Instant now, const std::function<bool(const std::string&)>& linked,
                   const std::string& own_name, std::uint32_t client_kind);
  // The computer was unpaired: its sessions end.
  SessionsOut unpaired(const std::string& device_id);
  // The session leaves the table; the Detach for its computer.
  SessionsOut close(std::uint32_t session);

 private:
  void publish_into(SessionsOut& out, std::uint32_t session, bool force, Instant now);

  std::shared_ptr<SessionsPort> port_;
  std::map<std::uint32_t, Session> table_;  // by session number
  std::set<std::uint32_t> dirty_;
};

}  // namespace tamba::core::client
