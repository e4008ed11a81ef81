// The sessions layer of the running client: each open session gets a view
// with its headless terminal, numbered inputs and view frames, kept in the
// session's own entry. Used on the actor's task only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tamba-core/engine/client/sessions_port.hpp"
#include "tamba-core/session/view/clock.hpp"

namespace tamba::core::client {

class LiveSessions final : public SessionsPort {
 public:
  // The clock times the terminals' analysis; both outlive the layer.
  LiveSessions(const rt::Clock& clock, rt::Random& random);
  LiveSessions(const LiveSessions&) = delete;
  LiveSessions& operator=(const LiveSessions&) = delete;

  void open(Session& s, const std::string& own_name, std::uint32_t device_kind) override;
  proto::v1::Attach attach_for(Session& s, const std::string& own_name,
                               std::uint32_t client_kind) override;
  std::string key_input(Session& s, const KeyEvent& key) override;
  bool bracketed_paste(const Session& s) override;
  bool has_feature(const Session& s, std::string_view name) override;
  std::optional<Envelope> input(Session& s, std::string bytes) override;
  std::optional<Envelope> agent_action(Session& s, std::uint64_t request_id,
                                       proto::v1::AgentAction action) override;
  std::vector<Envelope> control(Session& s, bool take, bool polite) override;
  std::optional<Envelope> size_mode(Session& s, std::uint32_t mode) override;
  std::optional<SessionUpdate> on_message(Session& s, const Envelope& envelope) override;
  event::SessionState status(std::uint32_t session, const Session& s) override;
  std::optional<event::ViewUpdate> view_update(std::uint32_t session, Session& s,
                                               bool force) override;
  std::optional<Envelope> output_ack(Session& s) override;
  bool output_held(const Session& s) override;

 private:
  view::RtMonoClock clock_;
  rt::Random& random_;
};

}  // namespace tamba::core::client
