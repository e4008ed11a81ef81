// Computers through the local daemon: the daemon's PeerList fills the link
// table, and every computer gets a link whose traffic goes through the hub.
#include <algorithm>

#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/engine/client/hub_link.hpp"

namespace tamba::core::client {

// An empty list is taken as not reported and gets the twelve defaults. "update" is added whenever
// it is absent: an empty list gives thirteen names, and "git" alone gives "git" and "update".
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
  for (const auto& id : links_.ids()) {
    // Computers missing from the daemon's list are dropped, and the link entry goes last, after
    // the remote requests have ended. Their kept session lists stay; only their projects stop
    // being live.
    if (plan->seen.count(id)) continue;
    remote_apply(id, remote_.unpaired(id));
    convo_.computer_left(id);
    links_.remove(id);
  }
  peer_list_publish();
}

void ClientActor::hub_computer(const HubRow& row) {
  const proto::v1::PeerInfo& info = row.info;
  links_.hub_computer(info, row.local, row.status);
  // A link is made once per computer, when the hub is ready. The default features are in place
  // while link_handover runs; the row's own replace them below.
  if (!links_.linked(info.device_id) && hub_.ready() && cfg_.ports.hub) {
    auto [senders, inputs] = pace::link_inputs_new(kLinkQueue);
    const auto epoch = links_.hub_link(info.device_id, senders);
    remote_.features_set(info.device_id, client_hub_features({}));
    rt::spawn(cfg_.executor, client_hub_bind(info.device_id, *epoch, std::move(inputs.main),
                                             *cfg_.ports.hub, me()));
    link_handover(info.device_id);
  }
  remote_.features_set(info.device_id, client_hub_features(info.features));
}

void ClientActor::hub_message(const std::string& device_id, Envelope env) {
  const LinkEntry* e = links_.entry(device_id);
  if (!e || !e->link) return;
  const HubStep step = hub_.message(device_id, env, e->status, e->name);
  // A status change is published even when the message itself goes no further.
  if (step.status) {
    links_.status_set(device_id, *step.status, step.status_text);
    peer_list_publish();
  }
  if (!step.pass) return;
  // Passed on under the link's current epoch, like a message from a direct link.
  on(msg::PeerMessage{device_id, std::move(env), e->epoch});
}

}  // namespace tamba::core::client
