// The relay server settings and what the control connection delivers, as
// the server control decides them.
#include <string>

#include "tamba-core/engine/client/actor.hpp"

namespace tamba::core::client {

void ClientActor::server_url_set(std::string url_in) {
  UrlChange change = server_.url_set(url_in);
  (void)store::store_set_setting(store_, "server_url", change.url);
  control_task_.abort();
  control_task_ = {};
  links_.presence_forget();
  server_apply(std::move(change.out));
  const std::string access = store::store_get_setting(store_, "server_access").value_or("");
  relay_.reset();
  if (change.usable && cfg_.ports.relay_service)
    relay_ = cfg_.ports.relay_service(change.url, access);
  links_.set_relay(relay_ != nullptr);
  if (!relay_) {
    if (cfg_.ports.endpoint_start) cfg_.ports.endpoint_start();
  } else {
    control_task_ = relay_->start_control(me());
  }
  push_register();
  peer_list_publish();
}

void ClientActor::push_register() {
  if (!relay_) return;
  auto provider = store::store_get_setting(store_, "push_provider");
  auto token = store::store_get_setting(store_, "push_token");
  if (!provider || !token || token->empty()) return;
  relay_->push_register(*provider, *token);
}

void ClientActor::pair_start(PairRequest request) {
  pairing_task_.abort();
  pairing_task_ = {};
  if (cfg_.ports.pair) pairing_task_ = cfg_.ports.pair(std::move(request), links_.nearby(), me());
}

void ClientActor::on_server_control(control::ControlEvent ev) {
  namespace ctl = core::control;
  // Presence and the computers' addresses are the link table's own.
  if (auto* c = std::get_if<ctl::Presence>(&ev)) {
    links_apply(links_.presence(c->device_id, c->online, c->asleep));
    return;
  }
  if (auto* c = std::get_if<ctl::PeerEndpoint>(&ev)) {
    links_.peer_endpoint(c->device_id, c->endpoint, c->relay);
    return;
  }
  ServerView view{own_device_id(), relay_ != nullptr,
                  [this](const std::string& id) -> std::optional<PairedComputer> {
                    const LinkEntry* e = links_.entry(id);
                    if (!e) return std::nullopt;
                    return PairedComputer{e->keys, e->paired_at_ms};
                  },
                  [this] { return links_.ids(); }};
  server_apply(server_.control(std::move(ev), view));
}

void ClientActor::server_apply(ServerOut out) {
  for (auto& e : out.events) events_.send(std::move(e));
  if (out.status_changed) links_.set_server_connected(server_.status().connected);
  if (out.endpoints_forget) links_.endpoints_forget();
  if (out.greeting) {
    links_.presence_greeting(out.greeting->online, std::move(out.greeting->asleep));
    peer_list_publish();
  }
  if (relay_ && !out.register_with.empty()) relay_->register_pairings(std::move(out.register_with));
  if (out.greeting) links_apply(links_.presence_attempts());
  if (out.unpaired) {
    const std::string id = std::move(*out.unpaired);
    store::store_delete_peer(store_, id);
    wake_apply(wake_.forget(id));
    remove_computer(id, true);
    peer_list_publish();
  }
  if (out.account) {
    account_owner().control_step(*out.account);
    account_publish();
  }
}

}  // namespace tamba::core::client
