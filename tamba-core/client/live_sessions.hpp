// The sessions layer of the running client: one session view per open
// session, with its headless terminal, numbered inputs and view frames.
// Used on the actor's task only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tamba-core/client/sessions_port.hpp"
#include "tamba-core/session_view/view.hpp"
#include "tamba-core/view/clock.hpp"
#include "tamba-core/view/frame.hpp"

namespace tamba::core::client {

class LiveSessions final : public SessionsPort {
 public:
  // The clock times the terminals' analysis; both outlive the layer.
  LiveSessions(const rt::Clock& clock, rt::Random& random);
  LiveSessions(const LiveSessions&) = delete;
  LiveSessions& operator=(const LiveSessions&) = delete;

  void open(std::uint32_t session, const Session& s, const std::string& own_name,
            std::uint32_t device_kind) override;
  void close(std::uint32_t session) override;
  proto::v1::Attach attach_for(const Session& s, const std::string& own_name,
                               std::uint32_t client_kind) override;
  std::string key_input(const Session& s, const KeyEvent& key) override;
  bool bracketed_paste(const Session& s) override;
  bool has_feature(const Session& s, std::string_view name) override;
  std::optional<Envelope> input(Session& s, std::string bytes) override;
  std::optional<Envelope> agent_action(const Session& s, std::uint64_t request_id,
                                       proto::v1::AgentAction action) override;
  std::vector<Envelope> control(const Session& s, bool take, bool polite) override;
  std::optional<Envelope> size_mode(const Session& s, std::uint32_t mode) override;
  std::optional<SessionUpdate> on_message(const std::string& device_id,
                                          const Envelope& envelope) override;
  event::SessionState status(std::uint32_t session, const Session& s) override;
  std::optional<event::ViewUpdate> view_update(std::uint32_t session, const Session& s,
                                               bool force) override;
  std::vector<SessionView*> views_of(const std::string& device_id) override;
  std::optional<Envelope> output_ack(std::uint32_t session, const Session& s) override;
  bool output_held(std::uint32_t session) override;

  // Read by tests.
  const SessionView* view(std::uint32_t session) const;

 private:
  struct Open {
    SessionView view;
    view::ViewBook book;
    bool live = false;                 // set by Attached, cleared when the attachment is lost
    std::uint16_t rows = 0, cols = 0;  // the size of the last ControlState
    std::uint64_t acked = 0;           // the output sequence last acknowledged
  };
  Open* find(const Session& s);
  static event::SessionState state_of(std::uint32_t session, const Open& o, bool live);

  view::RtMonoClock clock_;
  rt::Random& random_;
  std::map<std::uint32_t, Open> open_;               // by session number
  std::map<std::uint32_t, std::uint32_t> sessions_;  // stream -> session number
};

}  // namespace tamba::core::client
