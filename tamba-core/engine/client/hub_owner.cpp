#include "tamba-core/engine/client/hub_owner.hpp"

#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/net/secure/handshake.hpp"

namespace tamba::core::client {

void HubOwner::identity(msg::HubIdentity id) {
  if (desktop_) identity_ = std::move(id);
}

void HubOwner::lost() {
  identity_.reset();
  status_.clear();
}

std::optional<HubPlan> HubOwner::peer_list(const proto::v1::PeerList& list) {
  if (!identity_) return std::nullopt;
  proto::v1::PeerInfo local;
  if (list.this_computer) {
    local = *list.this_computer;
  } else {
    local.device_id = identity_->device_id;
    local.name = identity_->device_name;
  }
  if (!local.name.empty() && local.name != identity_->device_name)
    identity_->device_name = local.name;
  HubPlan plan;
  HubRow& mine = plan.rows.emplace_back(HubRow{local, true, 2});
  if (mine.info.name.empty()) mine.info.name = identity_->device_name;
  mine.info.path = addrs::route::kLocal;
  plan.seen.insert(local.device_id);
  for (const auto& p : list.peers) {
    HubRow row{p, false, static_cast<std::uint8_t>(p.online ? 2 : 0)};
    if (auto h = status_.find(p.device_id); h != status_.end()) row.status = h->second;
    plan.rows.push_back(std::move(row));
    plan.seen.insert(p.device_id);
  }
  // A computer gone from the list takes what the daemon said of it along.
  std::erase_if(status_, [&](const auto& kv) { return !plan.seen.count(kv.first); });
  return plan;
}

HubStep HubOwner::message(const std::string& device_id, const Envelope& env, std::uint8_t current,
                          const std::string& name) {
  HubStep step;
  if (env.stream != 0) return step;
  if (const auto* list = env.body.session_list()) {
    std::uint8_t v = 2;
    for (const auto& row : list->unreachable) {
      if (row.device_id != device_id) continue;
      v = row.problem == "update_here" ? 7 : row.problem == "update_there" ? 6 : 0;
    }
    status_[device_id] = v;
    if (v != current) {
      step.status = v;
      if (v == 6 || v == 7) step.status_text = secure::version_mismatch_text(v == 7, name);
    }
    // The daemon's list stands for the computer's only while it is reached.
    step.pass = v == 2;
  } else if (env.body.pong()) {
    step.pass = false;
  }
  return step;
}

}  // namespace tamba::core::client
