// What the remote-call owner and the project operations ask of the actor:
// envelopes for the computer's link, a connection attempt, the peer list,
// the computer's forwards stopped and cut-off project changes answered.
#include "tamba-core/client/actor.hpp"
#include "tamba-core/forward/start.hpp"
#include "tamba-core/log/log.hpp"

namespace tamba::core::client {

namespace {

// The operation a project request names, for its pending entry.
std::string project_op_name(const Envelope& request) {
  const auto& b = request.body;
  if (b.project_add()) return "add";
  if (b.project_remove()) return "remove";
  if (const auto* u = b.project_update()) {
    // The order decides when several fields are set: an update with both reread_git and a new
    // order is a "refresh", and one with neither counts as a "rename".
    if (u->reread_git) return "refresh";
    if (!u->order.empty()) return "reorder";
    return "rename";
  }
  return "other";
}

}  // namespace

// Carries out what the call owner asked for, in a fixed order: this result's envelopes go out
// before those of any follow-on opens.
void ClientActor::remote_apply(const std::string& device_id, RemoteOut out) {
  for (auto& env : out.send) send_to_peer(device_id, std::move(env));
  if (!out.then_open.empty()) {
    // open_after returns another RemoteOut, applied in full before the rest of this one; the
    // recursion ends once a result has an empty then_open.
    remote_apply(device_id, remote_.open_after(device_id, std::move(out.then_open)));
  }
  if (out.stop_forwards && cfg_.forwards) remote_forwards_stop_device(*cfg_.forwards, device_id);
  if (out.fail_project_changes) {
    if (auto it = convo_lists_.find(device_id); it != convo_lists_.end()) {
      const auto cut = lists_cut_off_error();
      for (auto& op : lists_project_changes_cut(it->second)) {
        // Each cut-off change is answered under its own request_id, all with the same error.
        emit_event(event::ProjectResult{device_id, op.request_id, cut.error, cut.error_code});
      }
    }
  }
  if (out.connect) {
    if (LinkEntry* e = entry(device_id)) {
      // Reset before connecting, so a delay grown by earlier failures doesn't carry over. A device
      // without an entry is skipped.
      e->backoff = kFirstBackoff;
      connect_start(device_id);
    }
  }
  if (out.publish_peers) peer_list_publish();
}

void ClientActor::remote_link_dropped(const std::string& device_id) {
  remote_apply(device_id, remote_.link_dropped(device_id));
}

void ClientActor::project_op_queue(const std::string& device_id, const Envelope& request,
                                   std::uint64_t request_id) {
  // Creates the device's list entry on first use; the answer is later matched against this pending
  // record.
  convo_lists_[device_id].pending_projects.push_back({request_id, project_op_name(request)});
}

// Returns true when the body was handled here, even if nothing waited for it, and false to leave
// the envelope to the caller.
bool ClientActor::remote_body_in(const std::string& device_id, const Envelope& env) {
  const auto& body = env.body;
  if (const auto* r = body.resume()) {
    // The multiplexer has taken its part of the Resume; the calls follow.
    remote_apply(device_id, remote_.resumed(device_id, r->session));
    return true;
  }
  if (const auto* r = body.reply()) {
    remote_.reply_in(device_id, *r);
    return true;
  }
  if (const auto* f = body.remote_features()) {
    // Published only when features_in returns true.
    if (remote_.features_in(device_id, f->features)) peer_list_publish();
    return true;
  }
  if (const auto* p = body.project_result()) {
    auto it = convo_lists_.find(device_id);
    // A device without a list and a result that matches no pending operation both end up as
    // nullopt, and are only logged.
    auto answered = it == convo_lists_.end() ? std::nullopt
                                             : lists_project_result_in(it->second, device_id, *p);
    if (!answered) {
      log::debug("tamba_core::client", "a project result that nothing waits for",
                 {{"device", device_id}});
      return true;
    }
    auto& [op, result] = *answered;
    emit_event(event::ProjectResult{device_id, op.request_id, std::move(result.error),
                                    std::move(result.error_code), std::move(result.project)});
    return true;
  }
  return false;
}

}  // namespace tamba::core::client
