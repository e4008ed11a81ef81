/*
 * Keeps one state record per computer and routes requests, link events and incoming messages to
 * the remote_* functions that act on it. Records are made on first use by a paired request, a link
 * coming up or dropping, or a stored feature list, and are removed when the computer is unpaired;
 * elsewhere an unknown id is passed on as null or ignored. The call and stream counters are shared
 * by all computers, and a returned RemoteOut is left for the caller to carry out.
 */
#include "tamba-core/session/calls/owner.hpp"

#include <string>

namespace tamba::core::calls {

RemoteOwner::RemoteOwner(RemoteOwnerEnv env) : env_(std::move(env)) {
  counters_.stream = kRemoteStreamFirst;
}

RemoteOwner::~RemoteOwner() {
  for (auto& [id, c] : computers_) c.grace.abort();
}

RemoteComputer& RemoteOwner::at(const std::string& device_id) {
  auto it = computers_.find(device_id);
  if (it == computers_.end()) {
    it = computers_.try_emplace(device_id, device_id, *env_.clock).first;
    it->second.mux.reset();  // the link brings the multiplexer it rides on
  }
  return it->second;
}

// Null makes the remote_* function that gets it answer the request with not_paired; requests still
// held for the computer are answered first.
RemoteComputer* RemoteOwner::paired_or_forget(const std::string& device_id, bool paired) {
  if (paired) return &at(device_id);
  // A computer gone from the link table leaves nothing behind here.
  if (computers_.count(device_id)) (void)unpaired(device_id);
  return nullptr;
}

const RemoteComputer* RemoteOwner::find(const std::string& device_id) const {
  auto it = computers_.find(device_id);
  return it == computers_.end() ? nullptr : &it->second;
}

RemoteOut RemoteOwner::call(RemoteCallRequest request, bool paired) {
  RemoteComputer* c = paired_or_forget(request.device_id, paired);
  return remote_call_start(c, counters_, std::move(request));
}

RemoteOut RemoteOwner::stream_counted(RemoteComputer* c, RemoteStreamRequest request) {
  RemoteOut out = remote_stream_open(c, counters_, std::move(request));
  // remote_stream_open steps over 0 alone: after number 0xffffffff it leaves the counter at 1,
  // which this lifts back to 0x80000000.
  if (counters_.stream < kRemoteStreamFirst) counters_.stream = kRemoteStreamFirst;
  return out;
}

RemoteOut RemoteOwner::stream(RemoteStreamRequest request, bool paired) {
  RemoteComputer* c = paired_or_forget(request.device_id, paired);
  return stream_counted(c, std::move(request));
}

RemoteOut RemoteOwner::features_query(RemoteFeaturesRequest request, bool paired) {
  RemoteComputer* c = paired_or_forget(request.device_id, paired);
  return remote_features_reply(c, std::move(request));
}

RemoteOut RemoteOwner::link_up(const std::string& device_id, std::shared_ptr<mux::Mux> mux) {
  RemoteComputer& c = at(device_id);
  c.mux = std::move(mux);
  // Released streams come back through the actor, which keeps the table.
  if (c.mux && env_.stream_released) {
    // Holds copies of the callback and the id, not the owner, so a release on another thread reads
    // none of the owner's state.
    c.mux->set_release_report([report = env_.stream_released, device_id](std::uint32_t stream) {
      return report(device_id, stream);
    });
  }
  // Must come before the queue is resumed: while linked is false, each queued request would just
  // be queued again.
  remote_link_up(c);
  RemoteOut out = remote_resume_queued(c, counters_);
  if (counters_.stream < kRemoteStreamFirst) counters_.stream = kRemoteStreamFirst;
  return out;
}

RemoteOut RemoteOwner::resumed(const std::string& device_id, std::uint64_t instance) {
  auto it = computers_.find(device_id);
  // Without a live link there is nothing to ask again on, and the stored identity stays as it was.
  if (it == computers_.end() || !it->second.linked) return {};
  return remote_new_link(it->second, std::to_string(instance));
}

RemoteOut RemoteOwner::open_after(const std::string& device_id,
                                  std::vector<RemoteStreamRequest> streams) {
  RemoteOut out;
  auto it = computers_.find(device_id);
  for (auto& s : streams) {
    // The computer is looked up anew, as things may have changed since the earlier answer: if it
    // is gone, the streams get not_paired; if its link dropped, they queue again.
    out.merge(stream_counted(it == computers_.end() ? nullptr : &it->second, std::move(s)));
  }
  return out;
}

RemoteOut RemoteOwner::link_dropped(const std::string& device_id) {
  RemoteComputer& c = at(device_id);
  RemoteGraceEnv grace{env_.clock, env_.executor, env_.grace_ended};
  return remote_link_dropped(c, env_.has_hub, grace);
}

void RemoteOwner::grace_ended(const remote_msg::RemoteCallDone& done) {
  auto it = computers_.find(done.device_id);
  remote_link_lost(it == computers_.end() ? nullptr : &it->second, done.call.generation);
}

void RemoteOwner::attempt_failed(const std::string& device_id, const RemoteError& error) {
  if (auto it = computers_.find(device_id); it != computers_.end()) {
    remote_fail_queued(it->second, error);
  }
}

RemoteOut RemoteOwner::unpaired(const std::string& device_id) {
  // Taken out of the map before anything is answered; the node keeps the state alive until the
  // return.
  auto node = computers_.extract(device_id);
  if (node.empty()) {
    RemoteOut out;
    out.stop_forwards = true;
    return out;
  }
  return remote_unpaired(node.mapped());
}

void RemoteOwner::reply_in(const std::string& device_id, Reply reply) {
  auto it = computers_.find(device_id);
  remote_reply_in(it == computers_.end() ? nullptr : &it->second, std::move(reply));
}

bool RemoteOwner::features_in(const std::string& device_id, std::vector<std::string> features) {
  auto it = computers_.find(device_id);
  return remote_features_in(it == computers_.end() ? nullptr : &it->second, std::move(features));
}

void RemoteOwner::stream_timer(const remote_msg::StreamTimer& timer) {
  auto it = computers_.find(timer.device_id);
  // A timer can arrive after the computer or its multiplexer is gone; there is then nothing to
  // forget.
  if (it == computers_.end() || !it->second.mux) return;
  it->second.mux->forget_if_done(timer.stream);
}

void RemoteOwner::features_set(const std::string& device_id, std::vector<std::string> features) {
  at(device_id).features = std::move(features);
}

const std::vector<std::string>& RemoteOwner::features(const std::string& device_id) const {
  // Static, because the result is a reference that must outlive the call.
  static const std::vector<std::string> none;
  const RemoteComputer* c = find(device_id);
  return c ? c->features : none;
}

bool RemoteOwner::has_work(const std::string& device_id) const {
  const RemoteComputer* c = find(device_id);
  // Open streams do not count: once admitted, a stream is in neither list.
  return c && (!c->queue.empty() || !c->pending.empty());
}

std::uint32_t RemoteOwner::stream_take() {
  const std::uint32_t stream = counters_.stream++;
  // The increment after 0xffffffff gives 0, below the range, so numbering restarts at its first
  // number.
  if (counters_.stream < kRemoteStreamFirst) counters_.stream = kRemoteStreamFirst;
  return stream;
}

}  // namespace tamba::core::calls
