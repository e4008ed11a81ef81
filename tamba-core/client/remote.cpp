// The least of the remote-request layer that the actor's flows need: calls,
// streams and features questions fail "not_paired" for an unknown computer,
// wait in one queue while there is no link, go out in order when one comes
// up, and fail when no link can be made or the computer is unpaired. Calls
// cut off by a dropped link are asked again on the next one, within a
// grace.
#include "tamba-core/calls/methods.hpp"
#include "tamba-core/client/actor.hpp"
#include "tamba-core/client/texts.hpp"
#include "tamba-core/log/log.hpp"
#include "tamba-core/mux/stream_end.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
}  // namespace

void remote_fail(RemoteReply& reply, std::string code, std::string text) {
  RemoteResult r;
  r.code = std::move(code);
  r.text = std::move(text);
  reply.send(std::move(r));
}

void ClientActor::remote_queue(LinkEntry& e, QueuedRemote request) {
  e.remote.queued.push_back(std::move(request));
  e.backoff = kFirstBackoff;
  const std::string id = e.device_id;
  connect_start(id);
}

void ClientActor::remote_call(msg::RemoteCall call) {
  LinkEntry* e = entry(call.device_id);
  if (!e) {
    remote_fail(call.reply, "not_paired", text_not_paired());
    return;
  }
  if (!e->link) {
    remote_queue(*e, std::move(call));
    return;
  }
  remote_send_call(*e, std::move(call));
}

void ClientActor::remote_stream(RemoteStreamRequest request) {
  LinkEntry* e = entry(request.device_id);
  if (!e) {
    request.reply.send(remote_err_not_paired());
    return;
  }
  if (!e->link) {
    remote_queue(*e, std::move(request));
    return;
  }
  remote_stream_on_link(*e, std::move(request));
}

void ClientActor::remote_stream_on_link(LinkEntry& e, RemoteStreamRequest request) {
  if (!e.mux) {
    // A link without a multiplexer (through the local daemon) carries no streams.
    request.reply.send(remote_err_disconnected());
    return;
  }
  // The remote-request layer admits and opens it on the link's multiplexer.
  RemoteComputer computer(e.device_id, *cfg_.clock);
  computer.features = e.features;
  computer.mux = e.mux;
  computer.linked = true;
  RemoteCounters counters;
  counters.stream = remote_stream_next_;
  (void)remote_stream_open(&computer, counters, std::move(request));
  remote_stream_next_ = counters.stream < kRemoteStreamFirst ? kRemoteStreamFirst : counters.stream;
}

void ClientActor::remote_drain(LinkEntry& e, const std::string& code, const std::string& text) {
  auto queued = std::move(e.remote.queued);
  e.remote.queued.clear();
  for (auto& q : queued) {
    if (auto* c = std::get_if<msg::RemoteCall>(&q)) {
      remote_fail(c->reply, code, text);
    } else if (auto* s = std::get_if<RemoteStreamRequest>(&q)) {
      s->reply.send(RemoteError{code, text});
    } else {
      std::get<msg::RemoteFeatures>(q).reply.send(std::nullopt);
    }
  }
}

void ClientActor::remote_link_gone(LinkEntry& e) {
  auto pending = std::move(e.remote.pending);
  e.remote.pending.clear();
  e.remote.grace.reset();
  for (auto& [id, sent] : pending) remote_fail(sent.reply, "disconnected", text_lost_connection());
}

// Beside the local daemon the hub's links carry no resumption: calls fail
// at once. Otherwise they wait for a new link to the same instance.
void ClientActor::remote_link_dropped(LinkEntry& e) {
  if (cfg_.desktop) {
    remote_link_gone(e);
    return;
  }
  if (!e.remote.pending.empty() && !e.remote.grace) e.remote.grace = now() + kRemoteGrace;
}

// The computer's Resume on a new link: calls sent on an earlier link go
// again in id order when the instance is the same (or none was known), or
// when their method may be asked twice; the rest fail.
void ClientActor::remote_resumed(LinkEntry& e, std::uint64_t instance) {
  const bool changed = e.remote.instance && *e.remote.instance != instance;
  e.remote.instance = instance;
  std::vector<Envelope> again;
  for (auto it = e.remote.pending.begin(); it != e.remote.pending.end();) {
    SentCall& c = it->second;
    if (c.epoch == e.epoch) {  // already on this link
      ++it;
      continue;
    }
    const RemoteMethod* m = remote_method(c.method);
    if (!changed || (m && m->reask)) {
      c.epoch = e.epoch;
      again.push_back(c.call);
      ++it;
    } else {
      remote_fail(c.reply, "disconnected", text_lost_connection());
      it = e.remote.pending.erase(it);
    }
  }
  e.remote.grace.reset();
  if (again.empty()) return;
  log::info(kTarget, "calls asked again on the new link",
            {{"device", e.device_id}, {"count", again.size()}});
  for (auto& env : again) send_to_peer(e.device_id, std::move(env));
}

void ClientActor::remote_send_call(LinkEntry& e, msg::RemoteCall call) {
  Envelope request = call.call.request;
  e.remote.pending.insert_or_assign(call.call.id,
                                    SentCall{std::move(call.reply), std::move(call.call.request),
                                             std::move(call.method), e.epoch});
  send_to_peer(e.device_id, std::move(request));
}

// Streams outlive a dropped link for a while: the next link resumes them.
// (Links through the local daemon carry no streams.)
void ClientActor::remote_streams_cut(LinkEntry& e) {
  if (!e.mux) return;
  e.mux->suspend_all();
  if (e.mux->stream_count() > 0) e.streams_grace = now() + kRemoteGrace;
}

void ClientActor::remote_grace_step() {
  for (auto& [id, e] : links_) {
    if (e.remote.grace && now() >= *e.remote.grace) {
      // No new link resumed in time: what the old links carried is lost.
      e.remote.grace.reset();
      for (auto it = e.remote.pending.begin(); it != e.remote.pending.end();) {
        if (e.link && it->second.epoch == e.epoch) {
          ++it;
          continue;
        }
        remote_fail(it->second.reply, "disconnected", text_lost_connection());
        it = e.remote.pending.erase(it);
      }
    }
    if (!e.streams_grace || now() < *e.streams_grace) continue;
    e.streams_grace.reset();
    if (e.link || !e.mux) continue;
    log::info(kTarget, "no new link in time: its streams end", {{"device", id}});
    const RemoteError lost = remote_err_disconnected();
    e.mux->fail_all(stream_end_of(lost.code, lost.message));
  }
}

void ClientActor::remote_hand_to_link(LinkEntry& e) {
  auto queued = std::move(e.remote.queued);
  e.remote.queued.clear();
  std::size_t abandoned = 0;
  for (auto& q : queued) {
    if (auto* c = std::get_if<msg::RemoteCall>(&q)) {
      remote_send_call(e, std::move(*c));
    } else if (auto* f = std::get_if<msg::RemoteFeatures>(&q)) {
      f->reply.send(e.features);
    } else if (auto& s = std::get<RemoteStreamRequest>(q); s.reply.is_closed()) {
      // Its requester stopped waiting: an Open now would start work on
      // the computer that nobody reads.
      ++abandoned;
    } else {
      remote_stream_on_link(e, std::move(s));
    }
  }
  if (abandoned > 0) {
    log::info(kTarget, "streams given up by their requesters were not opened",
              {{"device", e.device_id}, {"count", abandoned}});
  }
}

}  // namespace tamba::core::client
