// The frames of the control connection: what the service sends, read into
// control events by lenient rules (a missing or mistyped member reads as its
// default), and the compact frames the device sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamba-core/service/server/client.hpp"
#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::control {

struct AsleepPeer {
  std::string device_id, why;
  bool operator==(const AsleepPeer&) const = default;
};

struct Hello {
  std::vector<std::string> online_peers;
  std::string account_id, account_email;
  std::vector<AsleepPeer> asleep_peers;
  std::int64_t feedback_unread = 0;
  bool account_required = false;
  bool operator==(const Hello&) const = default;
};
struct Presence {
  std::string device_id;
  bool online = false;
  std::string asleep;
  bool operator==(const Presence&) const = default;
};
struct PeerEndpoint {
  std::string device_id, endpoint, relay;
  bool operator==(const PeerEndpoint&) const = default;
};
struct Incoming {
  std::string from, token, relay, relay_cert;
  bool pairing = false;
  bool operator==(const Incoming&) const = default;
};
struct Unpaired {
  std::string device_id, proof;
  std::int64_t ts = 0;
  bool operator==(const Unpaired&) const = default;
};
struct Status {
  std::string message, code;
  bool operator==(const Status&) const = default;
};
struct Sync {
  std::int64_t version = 0;
  bool operator==(const Sync&) const = default;
};
struct KeyRequestEvent {
  service_records::KeyRequest request;
  bool operator==(const KeyRequestEvent&) const = default;
};
struct KeyGrant {
  bool operator==(const KeyGrant&) const = default;
};
struct KeyDenied {
  bool operator==(const KeyDenied&) const = default;
};
struct KeyRequestDone {
  std::string device_id;
  bool operator==(const KeyRequestDone&) const = default;
};
struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};
struct PairingCheck {
  std::string device_id;
  bool operator==(const PairingCheck&) const = default;
};
struct Feedback {
  proto::v1::FeedbackPush push;
};

using ControlEvent =
    std::variant<Hello, Presence, PeerEndpoint, Incoming, Unpaired, Status, Sync, KeyRequestEvent,
                 KeyGrant, KeyDenied, KeyRequestDone, SignedOut, PairingCheck, Feedback>;

// One received text frame, read.
struct ControlFrame {
  enum class Kind : std::uint8_t { ignored, ping, hello, events };
  Kind kind = Kind::ignored;
  std::vector<ControlEvent> events;  // in delivery order
};
ControlFrame read_control_frame(std::string_view text);

std::string control_ping_frame();
std::string control_pong_frame();
std::string control_sleeping_frame(std::string_view why);
std::string control_links_frame(const std::vector<server::LinkEntry>& links);
std::string control_iroh_frame(std::string_view endpoint, std::string_view relay);

// base with its first "https://" as "wss://" (else its first "http://" as
// "ws://") + "/v1/control?auth=" + token + the access query.
std::string control_url(std::string_view base, std::string_view token,
                        std::string_view access_query);

}  // namespace tamba::core::control
