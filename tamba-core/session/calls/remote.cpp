/*
 * Carries requests through a computer's link states. Without a link they wait in the queue; on a
 * link a call is sent and kept in pending until its reply, a stream is opened on the multiplexer,
 * and a features query is answered from the stored list. A drop raises the generation and, without
 * a hub, starts a grace in which a new link may take up the pending calls; when it runs out they
 * end as disconnected. What the actor must do next is returned in RemoteOut.
 */
#include "tamba-core/session/calls/remote.hpp"

#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/session/calls/methods.hpp"

namespace tamba::core::calls {
namespace {

constexpr std::string_view kLogTarget = "tamba_core::calls";

Envelope call_envelope(const Call& call) {
  Envelope e;
  e.body.set_call(call);
  return e;
}

void fail_pending(RemoteComputer& c, const RemoteError& error) {
  auto pending = std::move(c.pending);
  c.pending.clear();
  for (auto& [id, p] : pending) p.reply.send(error);
}

StreamEnd end_of(const RemoteError& error) { return mux::stream_end_of(error.code, error.message); }

}  // namespace

void remote_fail(RemoteRequest& request, const RemoteError& error) {
  std::visit([&](auto& r) { r.reply.send(error); }, request);
}

RemoteComputer::RemoteComputer(std::string id, rt::Clock& clock)
    : device_id(std::move(id)), mux(mux::Mux::create(clock)) {}

void RemoteOut::merge(RemoteOut&& other) {
  for (auto& e : other.send) send.push_back(std::move(e));
  connect |= other.connect;
  publish_peers |= other.publish_peers;
  stop_forwards |= other.stop_forwards;
  reset_sessions |= other.reset_sessions;
  fail_project_changes |= other.fail_project_changes;
  for (auto& s : other.then_open) then_open.push_back(std::move(s));
}

RemoteOut remote_queue_request(RemoteComputer* c, RemoteRequest request) {
  if (!c) {
    remote_fail(request, remote_err_not_paired());
    return {};
  }
  c->queue.push_back(std::move(request));
  RemoteOut out;
  out.connect = true;
  return out;
}

RemoteOut remote_call_start(RemoteComputer* c, RemoteCounters& counters,
                            RemoteCallRequest request) {
  if (!c) {
    request.reply.send(remote_err_not_paired());
    return {};
  }
  if (!c->linked) return remote_queue_request(c, std::move(request));
  if (auto refused = remote_feature_check(c->features, request.feature)) {
    request.reply.send(std::move(*refused));
    return {};
  }
  // Taken after the feature check, so a refused call uses up no id. The counter serves all
  // computers and rises, so larger ids are later calls.
  const std::uint64_t id = ++counters.call_id;
  request.call.id = id;
  RemoteOut out;
  out.send.push_back(call_envelope(request.call));
  // The call is kept after its envelope was copied from it, since remote_new_link may have to send
  // it again. Generation and link record which drop and which link it belongs to.
  c->pending.insert_or_assign(id, PendingCall{true, c->generation, c->link, std::move(request.call),
                                              std::move(request.reply)});
  return out;
}

RemoteOut remote_stream_open(RemoteComputer* c, RemoteCounters& counters,
                             RemoteStreamRequest request) {
  if (!c) {
    request.reply.send(remote_err_not_paired());
    return {};
  }
  if (!c->linked) return remote_queue_request(c, std::move(request));
  const std::uint32_t id = counters.stream;
  if (auto refused = remote_feature_check(c->features, request.feature)) {
    request.reply.send(std::move(*refused));
    return {};
  }
  if (!c->mux) {
    // A link without a multiplexer (through the local daemon) carries no streams.
    request.reply.send(remote_err_disconnected());
    return {};
  }
  if (c->mux->stream_count() >= kRemoteStreamsMax) {
    request.reply.send(remote_err_busy());
    return {};
  }
  ++counters.stream;
  if (counters.stream == 0) counters.stream = 1;  // 0 is the control stream
  // Read before open_stream, because the service name is moved away together with the open.
  const std::uint8_t lane = remote_lane(request.open.service);
  request.open.window = mux::kStreamWindow;
  auto opened = c->mux->open_stream(id, std::move(request.open));
  if (!opened) {
    request.reply.send(remote_err_local_io(opened.error().message()));
    return {};
  }
  request.reply.send(RemoteOpened{std::move(opened).value(), lane});
  return {};
}

RemoteOut remote_features_reply(RemoteComputer* c, RemoteFeaturesRequest request) {
  if (!c) {
    request.reply.send(remote_err_not_paired());
    return {};
  }
  if (!c->linked) return remote_queue_request(c, std::move(request));
  request.reply.send(c->features);
  return {};
}

RemoteOut remote_resume_queued(RemoteComputer& c, RemoteCounters& counters) {
  // Worked through as a local list, because a request started without a link would append to
  // c.queue during the loop.
  auto queue = std::move(c.queue);
  c.queue.clear();
  RemoteOut out;
  std::size_t abandoned = 0;
  for (auto& request : queue) {
    if (auto* s = std::get_if<RemoteStreamRequest>(&request)) {
      if (s->reply.is_closed()) {
        ++abandoned;
      } else if (!out.send.empty() || !out.then_open.empty()) {
        // Streams wait behind envelopes still to be sent. For a queue of call, stream, stream the
        // call lands in send and both streams in then_open; a stream at the head of the queue is
        // opened at once.
        out.then_open.push_back(std::move(*s));
      } else {
        out.merge(remote_stream_open(&c, counters, std::move(*s)));
      }
      continue;
    }
    out.merge(std::visit(
        [&](auto& r) -> RemoteOut {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, RemoteCallRequest>) {
            return remote_call_start(&c, counters, std::move(r));
          } else if constexpr (std::is_same_v<R, RemoteStreamRequest>) {
            return remote_stream_open(&c, counters, std::move(r));
          } else {
            return remote_features_reply(&c, std::move(r));
          }
        },
        request));
  }
  if (abandoned > 0) {
    log::info(kLogTarget, "streams given up by their requesters were not opened",
              {{"device", c.device_id}, {"count", abandoned}});
  }
  return out;
}

void remote_fail_queued(RemoteComputer& c, const RemoteError& error) {
  auto queue = std::move(c.queue);
  c.queue.clear();
  for (auto& request : queue) remote_fail(request, error);
}

void remote_reply_in(RemoteComputer* c, Reply reply) {
  if (!c) return;
  auto it = c->pending.find(reply.id);
  if (it == c->pending.end()) return;  // unknown, or answered already
  // Moved out before the erase destroys the entry; a second reply with this id then finds nothing.
  auto reply_to = std::move(it->second.reply);
  c->pending.erase(it);
  reply_to.send(std::move(reply));
}

bool remote_features_in(RemoteComputer* c, std::vector<std::string> features) {
  // Compared in order, so the same names in another order count as a change.
  if (!c || c->features == features) return false;
  std::string list;
  for (const auto& f : features) list += (list.empty() ? "" : ",") + f;
  log::info(kLogTarget, "the computer's features changed",
            {{"device", c->device_id}, {"features", list}});
  c->features = std::move(features);
  return true;
}

void remote_link_up(RemoteComputer& c) {
  c.linked = true;
  ++c.link;
}

RemoteOut remote_new_link(RemoteComputer& c, std::string identity) {
  // A grace still running belongs to the link before: left alone, it would
  // fail the calls and streams that go on over this one.
  c.grace.abort();
  c.grace = {};
  c.linked = true;
  // The first identity seen is no change. This must be worked out before the new identity
  // overwrites the old.
  const bool changed = c.identity && *c.identity != identity;
  c.identity = std::move(identity);

  RemoteOut out;
  for (auto it = c.pending.begin(); it != c.pending.end();) {
    PendingCall& p = it->second;
    // Requests resumed by link_up may have gone out on this link before the identity came. With
    // link at 2, a call marked 2 is left alone and one marked 1 is judged below.
    if (p.sent && c.link != 0 && p.link == c.link) {  // already on this link
      ++it;
      continue;
    }
    const RemoteMethod* m = remote_method(p.call.service);
    // With the same identity every older call is asked again. With another, only unsent or
    // re-askable ones are: a sent fs.list goes out again, a sent fs.move ends as disconnected.
    if (!changed || !p.sent || (m && m->reask)) {
      p.sent = true;
      // Moves the call past the last drop, so a grace message already posted for that drop leaves
      // it alone.
      p.generation = c.generation;
      p.link = c.link;
      out.send.push_back(call_envelope(p.call));  // the map keeps ids ascending
      ++it;
    } else {
      p.reply.send(remote_err_disconnected());
      it = c.pending.erase(it);
    }
  }
  if (!out.send.empty()) {
    log::info(kLogTarget, "calls asked again on the new link",
              {{"device", c.device_id}, {"count", out.send.size()}});
  }
  return out;
}

RemoteOut remote_link_dropped(RemoteComputer& c, bool has_hub, const RemoteGraceEnv& env) {
  // Raised first, so calls of the old link lie below it: going from 4 to 5, the grace for 5 ends
  // calls marked 4 or less and spares those marked 5.
  ++c.generation;
  c.linked = false;
  if (c.mux) c.mux->suspend_all();
  if (has_hub) {
    if (c.mux) c.mux->fail_all(end_of(remote_err_disconnected()));
    fail_pending(c, remote_err_disconnected());
  } else if (env.clock && env.post_link_lost) {
    c.grace.abort();
    // The deadline is taken now: the task may start later than the drop.
    c.grace =
        rt::spawn(env.executor,
                  [](rt::Clock& clock, rt::Clock::TimePoint until, auto post, std::string device,
                     std::uint64_t generation) -> rt::Task<> {
                    // What the coroutine needs comes as parameters: captures would die with the
                    // temporary lambda while it sleeps. The clock is a reference and must outlive
                    // the task.
                    co_await clock.sleep_until(until);
                    post(std::move(device), generation);
                  }(*env.clock, env.clock->now() + kRemoteGrace, env.post_link_lost, c.device_id,
                                               c.generation));
  }
  RemoteOut out;
  out.fail_project_changes = true;
  out.reset_sessions = true;
  out.publish_peers = true;
  return out;
}

void remote_link_lost(RemoteComputer* c, std::uint64_t generation) {
  // Ignores a grace overtaken by a later drop: a message for 4 does nothing once the generation is
  // 5.
  if (!c || c->generation != generation) return;
  // With a link back up the streams go on, so they are ended only while the computer is unlinked.
  if (!c->linked && c->mux && c->mux->stream_count() > 0) {
    log::info(kLogTarget, "no new link in time: its streams end", {{"device", c->device_id}});
    c->mux->fail_all(end_of(remote_err_disconnected()));
  }
  // Calls made on a link that came after the drop are not the grace's.
  for (auto it = c->pending.begin(); it != c->pending.end();) {
    if (it->second.generation < generation) {
      auto reply = std::move(it->second.reply);
      it = c->pending.erase(it);
      reply.send(remote_err_disconnected());
    } else {
      ++it;
    }
  }
}

RemoteOut remote_unpaired(RemoteComputer& c) {
  // Stopped first, since the calls and streams it would end are answered here with not_paired
  // instead.
  c.grace.abort();
  c.grace = {};
  const RemoteError error = remote_err_not_paired();
  if (c.mux) c.mux->fail_all(end_of(error));
  fail_pending(c, error);
  remote_fail_queued(c, error);
  RemoteOut out;
  out.stop_forwards = true;
  return out;
}

std::vector<std::string> remote_peers_with_feature(std::span<const PeerOffer> peers,
                                                   std::string_view feature) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    // The name must match exactly, and a marker such as files_off is not considered; the result
    // keeps the order of the peers.
    if (p.reachable &&
        std::find(p.features.begin(), p.features.end(), feature) != p.features.end()) {
      out.push_back(p.device_id);
    }
  }
  return out;
}

}  // namespace tamba::core::calls
