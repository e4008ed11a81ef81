// The rendezvous service as the client actor sees it: the server status,
// the address as set, and what each message of the control connection
// means. Each step returns what the actor is to do; the relay client and
// the control task stay the actor's, which starts tasks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-core/engine/client/events.hpp"
#include "tamba-core/service/control/control_frames.hpp"

namespace tamba::core::client {

// A paired computer as the unpair notice is checked against it.
struct PairedComputer {
  crypto::PeerKeys keys;
  std::int64_t paired_at_ms = 0;
};

struct ServerView {
  std::string own_device_id;
  bool relay = false;  // a rendezvous client exists
  // The paired computer of that id, none when it is not paired; and all of them.
  std::function<std::optional<PairedComputer>(const std::string& device_id)> computer;
  std::function<std::vector<std::string>()> computers;
};

// What the service's greeting says about presence.
struct PresenceGreeting {
  std::vector<std::string> online;
  std::map<std::string, std::string> asleep;  // device id -> why it sleeps
};

struct ServerOut {
  std::vector<ClientEvent> events;  // in order
  bool status_changed = false;      // the link table learns whether the service is connected
  std::optional<PresenceGreeting> greeting;
  bool endpoints_forget = false;                 // the service's peer-to-peer addresses are gone
  std::vector<std::string> register_with;        // pairings to register with the service
  std::optional<std::string> unpaired;           // a computer the service says unpaired us, checked
  std::optional<control::ControlEvent> account;  // a step for the account owner
};

// A new server address: what is stored, whether a relay client may be
// built for it, and the refusal and status reset to tell.
struct UrlChange {
  std::string url;
  bool usable = false;
  ServerOut out;
};

class ServerControl {
 public:
  const ServerStatus& status() const { return status_; }

  // The status as the service or a task reported it; told when it changed,
  // and always the first time.
  ServerOut status_set(ServerStatus s);
  UrlChange url_set(std::string_view text);
  // A link came up through the service's relay: the account is the right one.
  ServerOut relay_linked();
  // Presence and peer-to-peer addresses are the link table's; every other
  // kind comes here.
  ServerOut control(core::control::ControlEvent ev, const ServerView& view);

 private:
  void status_into(ServerStatus s, ServerOut& out);

  ServerStatus status_;
  bool told_ = false;
};

}  // namespace tamba::core::client
