// The web-preview door: the gate in front of every connection accepted on
// a forward's loopback port. A browser gets in only through the one-time
// entry address carrying the door key, which sets the door's cookie; other
// programs, cross-site pages and rebound host names are turned away with a
// short fixed reply. The judgement is stateless: port and key belong to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamba::core::door {

inline constexpr std::size_t kDoorHeadLimit = 16384;
inline constexpr std::size_t kDoorChunk = 4096;
inline constexpr std::string_view kDoorEntryPath = "/__ovrel/enter";

struct DoorVerdict {
  enum class Kind : std::uint8_t { forward, reply };
  Kind kind = Kind::reply;
  // Forward: the bytes to pass on first. Reply: the answer to write before
  // closing.
  std::string bytes;
  bool operator==(const DoorVerdict&) const = default;
};

// Whether the collected bytes are enough to judge: a whole head, too much,
// or something that is not an HTTP/1.x request.
bool door_head_enough(std::string_view collected) noexcept;

// Judges a connection's first bytes for the door of `port` with `key`; an
// empty key turns the entry and cookie checks off.
DoorVerdict door_gate(std::string_view head, std::uint16_t port, std::string_view key);

// Whether a Host or authority text names this device.
bool door_host_local(std::string_view host);
// Whether the request comes from another site.
bool door_cross_site(std::optional<std::string_view> origin,
                     std::optional<std::string_view> referer,
                     std::optional<std::string_view> fetch_site);
// The decoded value of the first parameter `key` of a query.
std::optional<std::string> door_query_param(std::string_view query, std::string_view key);

// The fixed replies: 400, 403 (with the page), 421 and 431.
std::string door_status_reply(int status);
std::string door_entry_reply(std::string_view location, std::uint16_t port, std::string_view key);
// "ovrel-" and the port.
std::string door_cookie_name(std::uint16_t port);

// A new door key from the system's secure random source: 16 bytes in
// base32, 26 characters.
std::string door_new_key();

}  // namespace tamba::core::door
