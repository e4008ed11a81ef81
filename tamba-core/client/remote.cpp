// The least of the remote-request layer that the actor's flows need: calls
// fail "not_paired" for an unknown computer, wait while there is no link,
// go out when one comes up, and fail when it goes.
#include "tamba-core/client/actor.hpp"
#include "tamba-core/client/texts.hpp"

namespace tamba::core::client {

void remote_fail(RemoteReply& reply, std::string code, std::string text) {
  RemoteResult r;
  r.code = std::move(code);
  r.text = std::move(text);
  reply.send(std::move(r));
}

void ClientActor::remote_call(msg::RemoteCall call) {
  LinkEntry* e = entry(call.device_id);
  if (!e) {
    remote_fail(call.reply, "not_paired", text_not_paired());
    return;
  }
  if (!e->link) {
    const std::string id = call.device_id;
    e->remote.queued.push_back(std::move(call));
    connect_start(id);
    return;
  }
  e->remote.pending.emplace(call.call.id, std::move(call.reply));
  send_to_peer(call.device_id, std::move(call.call.request));
}

void ClientActor::remote_stream(RemoteStreamRequest request) {
  LinkEntry* e = entry(request.device_id);
  if (!e) {
    request.reply.send(remote_err_not_paired());
    return;
  }
  if (!e->link || !e->mux) {
    request.reply.send(remote_err_disconnected());
    return;
  }
  // The remote-request layer admits and opens it on the link's multiplexer.
  RemoteComputer computer(e->device_id, *cfg_.clock);
  computer.features = e->features;
  computer.mux = e->mux;
  computer.linked = true;
  RemoteCounters counters;
  counters.stream = remote_stream_next_;
  (void)remote_stream_open(&computer, counters, std::move(request));
  remote_stream_next_ = counters.stream < kRemoteStreamFirst ? kRemoteStreamFirst : counters.stream;
}

void ClientActor::remote_drain(LinkEntry& e, const std::string& code, const std::string& text) {
  auto queued = std::move(e.remote.queued);
  e.remote.queued.clear();
  for (auto& c : queued) remote_fail(c.reply, code, text);
}

void ClientActor::remote_link_gone(LinkEntry& e) {
  auto pending = std::move(e.remote.pending);
  e.remote.pending.clear();
  for (auto& [id, reply] : pending) remote_fail(reply, "disconnected", text_lost_connection());
}

void ClientActor::remote_hand_to_link(LinkEntry& e) {
  auto queued = std::move(e.remote.queued);
  e.remote.queued.clear();
  for (auto& c : queued) {
    e.remote.pending.emplace(c.call.id, std::move(c.reply));
    send_to_peer(e.device_id, std::move(c.call.request));
  }
}

}  // namespace tamba::core::client
