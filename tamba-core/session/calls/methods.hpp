// The remote method table: every method a paired computer serves, with the
// feature it must advertise, the messages that travel, the deadline a
// requester waits, whether it opens a stream, whether a call already sent
// may be sent again on a new link, and the pacing lane of its data.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tamba::core::calls {

struct RemoteMethod {
  std::string_view name;  // `service` of the Call or Open
  std::string_view feature;
  std::string_view request;
  std::string_view response;
  std::chrono::seconds deadline;
  bool stream;
  bool reask;
  std::uint8_t lane;
};

// Exact name; nullptr for a method the table does not hold.
const RemoteMethod* remote_method(std::string_view name);
// The lane of a stream's data; 2 for a service the table does not hold.
std::uint8_t remote_lane(std::string_view service);

}  // namespace tamba::core::calls
