// Computers through the local daemon: the daemon's PeerList fills the link
// table, and every computer gets a link whose traffic goes through the hub.
#include <algorithm>

#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/engine/client/hub_link.hpp"

namespace tamba::core::client {

std::vector<std::string> client_hub_features(std::vector<std::string> features) {
  if (features.empty()) {
    features = {"files",  "upload", "tree", "file_ops",     "tunnel",      "conversations",
                "search", "recent", "git",  "git_branches", "token_usage", "viewed"};
  }
  if (std::find(features.begin(), features.end(), "update") == features.end())
    features.push_back("update");
  return features;
}

void ClientActor::hub_peer_list(const proto::v1::PeerList& list) {
  auto plan = hub_.peer_list(list);
  if (!plan) return;
  for (const auto& row : plan->rows) hub_computer(row);
  for (auto it = links_.begin(); it != links_.end();) {
    if (plan->seen.count(it->first)) {
      ++it;
      continue;
    }
    remote_apply(it->first, remote_.unpaired(it->first));
    convo_.computer_left(it->first);
    it = links_.erase(it);
  }
  peer_list_publish();
}

void ClientActor::hub_computer(const HubRow& row) {
  const proto::v1::PeerInfo& info = row.info;
  auto [it, fresh] = links_.try_emplace(info.device_id);
  if (fresh) links_.closing_release(info.device_id);
  LinkEntry& e = it->second;
  e.device_id = info.device_id;
  e.name = info.name;
  e.path = info.path;
  e.address = info.address;
  if (!info.platform.empty()) {
    e.platform = info.platform;
    e.edition = info.edition;
  }
  if (!info.app_version.empty()) e.app_version = info.app_version;
  e.manual_addrs = info.manual_addrs;
  if (info.ed25519.size() == 32 && info.x25519.size() == 32) {
    std::copy_n(info.ed25519.data(), 32, e.keys.ed25519.begin());
    std::copy_n(info.x25519.data(), 32, e.keys.x25519.begin());
  }
  e.paired_at_ms =
      row.local ? 0 : std::max<std::int64_t>(static_cast<std::int64_t>(info.paired_at_ms), 1);
  e.last_seen_ms = static_cast<std::int64_t>(info.last_seen_ms);
  e.kind = 1;
  e.status = row.status;
  if (!e.link && hub_.ready() && cfg_.ports.hub) {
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
  remote_.features_set(info.device_id, client_hub_features(info.features));
}

void ClientActor::hub_message(const std::string& device_id, Envelope env) {
  LinkEntry* e = entry(device_id);
  if (!e || !e->link) return;
  const HubStep step = hub_.message(device_id, env, e->status, e->name);
  if (step.status) {
    e->status = *step.status;
    if (step.status_text) e->status_text = *step.status_text;
    peer_list_publish();
  }
  if (!step.pass) return;
  on(msg::PeerMessage{device_id, std::move(env), e->epoch});
}

}  // namespace tamba::core::client
