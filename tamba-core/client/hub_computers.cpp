// Computers through the local daemon: the daemon's PeerList fills the link
// table, and every computer gets a link whose traffic goes through the hub.
#include <algorithm>

#include "tamba-core/client/actor.hpp"
#include "tamba-core/client/hub_link.hpp"
#include "tamba-core/log/log.hpp"
#include "tamba-core/secure/handshake.hpp"

namespace tamba::core::client {

// An empty list stands for the default set. "update" is added only when absent, so an empty input
// gives 13 entries and a list that already names it is unchanged.
std::vector<std::string> client_hub_features(std::vector<std::string> features) {
  if (features.empty()) {
    features = {"files",  "upload", "tree", "file_ops",     "tunnel",      "conversations",
                "search", "recent", "git",  "git_branches", "token_usage", "viewed"};
  }
  if (std::find(features.begin(), features.end(), "update") == features.end())
    features.push_back("update");
  return features;
}

// Makes the link table match the daemon's list: this computer first, then its peers, then removal
// of every entry the list no longer names. Without a hub identity the list is ignored.
void ClientActor::hub_peer_list(const proto::v1::PeerList& list) {
  if (!hub_identity_) return;
  proto::v1::PeerInfo local;
  if (list.this_computer) {
    local = *list.this_computer;
  } else {
    local.device_id = hub_identity_->device_id;
    local.name = hub_identity_->device_name;
  }
  if (!local.name.empty() && local.name != hub_identity_->device_name)
    hub_identity_->device_name = local.name;
  std::set<std::string> seen;
  hub_computer(local, true);
  seen.insert(local.device_id);
  for (const auto& p : list.peers) {
    hub_computer(p, false);
    seen.insert(p.device_id);
  }
  for (auto it = links_.begin(); it != links_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    hub_status_.erase(it->first);
    remote_apply(it->first, remote_.unpaired(it->first));
    convo_.computer_left(it->first);
    // The key is still needed by the calls above, so the entry is erased last; erase returns the
    // next position, which keeps the loop valid.
    it = links_.erase(it);
  }
  peer_list_publish();
}

// Creates or refreshes one entry. An empty platform or app version keeps the value known from
// before, and the edition changes only together with the platform.
void ClientActor::hub_computer(const proto::v1::PeerInfo& info, bool local) {
  auto [it, fresh] = links_.try_emplace(info.device_id);
  if (fresh) closing_release(info.device_id);
  LinkEntry& e = it->second;
  e.device_id = info.device_id;
  e.name = local && info.name.empty() && hub_identity_ ? hub_identity_->device_name : info.name;
  e.path = local ? "local" : info.path;
  e.address = info.address;
  if (!info.platform.empty()) {
    e.platform = info.platform;
    e.edition = info.edition;
  }
  if (!info.app_version.empty()) e.app_version = info.app_version;
  e.manual_addrs = info.manual_addrs;
  // Keys are taken only as a pair of 32 bytes each; otherwise the entry's present keys stay.
  if (info.ed25519.size() == 32 && info.x25519.size() == 32) {
    std::copy_n(info.ed25519.data(), 32, e.keys.ed25519.begin());
    std::copy_n(info.x25519.data(), 32, e.keys.x25519.begin());
  }
  e.paired_at_ms =
      local ? 0 : std::max<std::int64_t>(static_cast<std::int64_t>(info.paired_at_ms), 1);
  e.last_seen_ms = static_cast<std::int64_t>(info.last_seen_ms);
  e.kind = 1;
  if (local) {
    e.status = 2;
  } else if (auto h = hub_status_.find(info.device_id); h != hub_status_.end()) {
    e.status = h->second;
  } else {
    e.status = info.online ? 2 : 0;
  }
  if (!e.link && hub_identity_ && cfg_.ports.hub) {
    // The epoch is raised before the task is spawned, because the task carries it to mark which
    // link its work belongs to.
    e.epoch += 1;
    auto [senders, inputs] = link_inputs_new(kLinkQueue);
    e.link = senders;
    remote_.features_set(info.device_id, client_hub_features({}));
    e.connecting = false;
    e.answer_deadline.reset();
    e.rtt_ms = 0;
    e.last_heard_ms = now_ms();
    e.backoff = kFirstBackoff;
    e.next_attempt.reset();
    rt::spawn(cfg_.executor, client_hub_bind(info.device_id, e.epoch, std::move(inputs.main),
                                             *cfg_.ports.hub, me()));
    link_handover(e);
  }
  // Runs for every list, so the reported features replace the defaults set when the link was made.
  remote_.features_set(info.device_id, client_hub_features(info.features));
}

void ClientActor::hub_message(const std::string& device_id, Envelope env) {
  LinkEntry* e = entry(device_id);
  if (!e || !e->link) return;
  if (env.stream == 0) {
    if (const auto* list = env.body.session_list()) {
      std::uint8_t v = 2;
      for (const auto& row : list->unreachable) {
        if (row.device_id != device_id) continue;
        // With no row for this computer the status stays 2; a row with any other problem text
        // gives 0.
        v = row.problem == "update_here" ? 7 : row.problem == "update_there" ? 6 : 0;
      }
      hub_status_[device_id] = v;
      if (v != e->status) {
        e->status = v;
        if (v == 6 || v == 7) e->status_text = version_mismatch_text(v == 7, e->name);
        peer_list_publish();
      }
      // A list from a computer that is not reachable only updates the status and goes no further.
      if (v != 2) return;
    } else if (env.body.pong()) {
      return;
    }
  }
  on(msg::PeerMessage{device_id, std::move(env), e->epoch});
}

}  // namespace tamba::core::client
