/*
 * Writes the target computer's device id into outgoing envelopes and works out which computer an
 * incoming one concerns. A non-zero stream is tied to a computer by its attach or open message,
 * and a stream-0 call by its id. Both links live in the RoutingTables passed to the two entry
 * points, so one connection must use the same tables in both directions. Other stream-0 messages
 * carry the device id in their own body; those with no place for it are answered here or dropped.
 */
#include "tamba-core/engine/client_hub/routing.hpp"

#include "tamba-proto/frame/codec.hpp"

namespace tamba::core::client_hub {

namespace v1 = proto::v1;
using Case = v1::Envelope::Body::Case;

namespace {

// The device_id member of the stream-0 bodies that name their computer.
std::string* outgoing_device_field(v1::Envelope::Body& b) {
  switch (b.which()) {
    case Case::kWatchSessions:
      return &b.watch_sessions()->device_id;
    case Case::kSpawn:
      return &b.spawn()->device_id;
    case Case::kRestoreSessions:
      return &b.restore_sessions()->device_id;
    case Case::kEndSession:
      return &b.end_session()->device_id;
    case Case::kGetSpawnOptions:
      return &b.get_spawn_options()->device_id;
    case Case::kLaunchCommandEdit:
      return &b.launch_command_edit()->device_id;
    case Case::kProjectAdd:
      return &b.project_add()->device_id;
    case Case::kProjectRemove:
      return &b.project_remove()->device_id;
    case Case::kProjectUpdate:
      return &b.project_update()->device_id;
    case Case::kSetPeerAddrs:
      return &b.set_peer_addrs()->device_id;
    case Case::kSetNote:
      return &b.set_note()->device_id;
    default:
      return nullptr;
  }
}

const std::string* incoming_device_field(const v1::Envelope::Body& b) {
  switch (b.which()) {
    case Case::kSessionList:
      return &b.session_list()->device_id;
    case Case::kSessionsChanged:
      return &b.sessions_changed()->device_id;
    case Case::kSpawnResult:
      return &b.spawn_result()->device_id;
    case Case::kRestoreResult:
      return &b.restore_result()->device_id;
    case Case::kSpawnOptions:
      return &b.spawn_options()->device_id;
    case Case::kProjectResult:
      return &b.project_result()->device_id;
    case Case::kUpdateProgress:
      return &b.update_progress()->device_id;
    default:
      return nullptr;
  }
}

}  // namespace

Outgoing hub_route_outgoing(RoutingTables& tables, const std::string& device_id,
                            v1::Envelope envelope) {
  auto& body = envelope.body;
  if (envelope.stream != 0) {
    if (auto* a = body.attach()) {
      a->device_id = device_id;
      // This entry is what lets hub_route_incoming name the computer for later messages on the
      // stream. A stream number used again takes the new device.
      tables.streams[envelope.stream] = device_id;
    } else if (auto* o = body.open()) {
      o->device_id = device_id;
      tables.streams[envelope.stream] = device_id;
    }
    return RouteSend{std::move(envelope)};
  }
  if (body.empty()) return RouteDrop{};
  // A ping is answered on the spot with the same nonce and is not passed on for sending.
  if (const auto* ping = body.ping()) {
    v1::Pong pong;
    pong.nonce = ping->nonce;
    v1::Envelope::Body reply;
    reply.set_pong(pong);
    return RouteAnswer{proto::envelope_from_body(std::move(reply))};
  }
  if (auto* field = outgoing_device_field(body)) {
    *field = device_id;
    return RouteSend{std::move(envelope)};
  }
  if (auto* call = body.call()) {
    call->device_id = device_id;
    // The reply is matched by id alone; without this entry it would be credited to the daemon's
    // own computer.
    tables.calls[call->id] = device_id;
    return RouteSend{std::move(envelope)};
  }
  return RouteDrop{};
}

std::optional<std::string> hub_route_incoming(RoutingTables& tables, const std::string& daemon_id,
                                              const v1::Envelope& envelope) {
  const auto& body = envelope.body;
  if (envelope.stream != 0) {
    auto it = tables.streams.find(envelope.stream);
    if (it == tables.streams.end()) return std::nullopt;
    // Copied before the erase below, which destroys the string in the table. After session_ended
    // or stream_end, further messages on this number yield nullopt.
    std::string device = it->second;
    if (body.session_ended() || body.stream_end()) tables.streams.erase(it);
    return device;
  }
  if (body.error()) return daemon_id;
  if (const auto* field = incoming_device_field(body)) {
    // An empty id stands for the daemon's own computer.
    return field->empty() ? daemon_id : *field;
  }
  if (const auto* reply = body.reply()) {
    auto it = tables.calls.find(reply->id);
    if (it == tables.calls.end()) return daemon_id;
    // One reply uses up the entry: if call 7 went to A, the first reply 7 yields A and a second
    // one yields daemon_id.
    std::string device = std::move(it->second);
    tables.calls.erase(it);
    return device;
  }
  return std::nullopt;
}

}  // namespace tamba::core::client_hub
