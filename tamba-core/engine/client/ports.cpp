#include "tamba-core/engine/client/ports.hpp"
#include "tamba-core/engine/client/sessions_port.hpp"

namespace tamba::core::client {

ClientPorts inert_ports() { return ClientPorts{}; }

proto::v1::Attach SessionsPort::attach_for(Session& s, const std::string& own_name,
                                           std::uint32_t client_kind) {
  proto::v1::Attach a;
  a.session_id = s.session_id;
  a.client_instance = s.client_instance;
  a.client_name = own_name;
  a.client_kind = static_cast<std::int32_t>(client_kind);
  a.cols = s.cols;
  a.rows = s.rows;
  a.want_control = s.want_control;
  a.device_id = s.device_id;
  a.size_mode = static_cast<std::int32_t>(s.size_mode);
  a.agent_only = s.agent_only;
  return a;
}

std::string SessionsPort::key_input(Session&, const KeyEvent& key) {
  if (key.key == "Enter") return "\r";
  if (key.key == "Tab") return "\t";
  if (key.key == "Escape") return "\x1b";
  if (key.key == "Backspace") return "\x7f";
  return key.key.size() == 1 ? key.key : std::string();
}

std::optional<Envelope> SessionsPort::input(Session& s, std::string bytes) {
  Envelope env;
  env.stream = s.stream;
  auto& in = env.body.set_input({});
  in.id = s.next_input_id++;
  in.data = proto::Bytes::copy(std::string_view(bytes));
  return env;
}

std::optional<Envelope> SessionsPort::agent_action(Session& s, std::uint64_t request_id,
                                                   proto::v1::AgentAction action) {
  // The computer answers with the action's own id; the requester waits on its request id.
  action.id = request_id;
  Envelope env;
  env.stream = s.stream;
  env.body.set_agent_action(std::move(action));
  return env;
}

}  // namespace tamba::core::client
