// Peer status and link events: the link table filled from the store, links
// coming up, answering, going quiet and going down, and the Peers event.
#include <algorithm>

#include "tamba-base/clip.hpp"
#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/engine/client/notices.hpp"
#include "tamba-core/engine/client/texts.hpp"
#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";

std::string clip_name(const std::string& name) {
  // At most 64 characters (not bytes), then trimmed.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && chars < 64; ++chars) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    out.append(name, i, len);
    i += len;
  }
  return std::string(trim_ascii(out, " \t\r\n"));
}
}  // namespace

void ClientActor::peers_reload_from_store() {
  for (const auto& row : store::store_list_peers(store_)) {
    if (row.kind != 1) continue;
    auto plat = store::store_peer_platform(store_, row.device_id);
    links_.stored(StoredComputer{row, std::move(plat.platform), std::move(plat.edition),
                                 store::store_peer_app_version(store_, row.device_id),
                                 store::store_peer_manual_addrs(store_, row.device_id)});
  }
}

void ClientActor::account_peers_apply() {
  if (cfg_.desktop || !account_ || !account_->take_peers_changed()) return;
  peers_reload_from_store();
  for (const auto& [id, text] : account_->not_paired()) {
    if (!links_.linked(id)) links_.not_paired(id, text);
  }
  peer_list_publish();
}

void ClientActor::peer_list_publish() {
  auto list = links_.statuses([this](const std::string& id) -> const std::vector<std::string>& {
    return remote_.features(id);
  });
  if (relay_ && control_task_.ready() == false) relay_->publish_links(links_.linked_peers());
  emit_event(event::Peers{std::move(list)});
}

void ClientActor::send_to_peer(const std::string& device_id, Envelope env) {
  (void)links_.send(device_id, std::move(env));
}

void ClientActor::hello_broadcast(const proto::v1::Hello& hello) {
  for (const auto& [id, e] : links_.entries()) {
    if (!e.link) continue;
    Envelope env;
    env.body.set_hello(hello);
    (void)links_.send(id, std::move(env));
  }
}

void ClientActor::peer_renamed(const std::string& device_id, const std::string& name) {
  const std::string clipped = clip_name(name);
  if (clipped.empty()) return;
  log::info(kTarget, "renamed", {{"device", device_id}, {"name", clipped}});
  store::store_rename_peer(store_, device_id, clipped);
  links_.rename(device_id, clipped);
  peer_list_publish();
}

void ClientActor::notice_apply(const std::string& device_id, const proto::v1::Hello& hello) {
  const LinkEntry* e = links_.entry(device_id);
  if (!e) return;
  bool changed = false;
  if (links_.app_version_set(device_id, hello.app_version)) {
    store::store_touch_peer(
        store_, device_id, e->last_seen_ms,
        store::PeerGreeting{e->name, hello.app_version, e->platform, e->edition}, e->last_addr);
    changed = true;
  }
  if (!hello.features.empty() && hello.features != remote_.features(device_id)) {
    remote_.features_set(device_id, hello.features);
    changed = true;
  }
  // A rename publishes the list itself.
  const std::string clipped = clip_name(hello.device_name);
  if (!clipped.empty() && clipped != e->name) {
    peer_renamed(device_id, clipped);
  } else if (changed) {
    peer_list_publish();
  }
}

void ClientActor::on(msg::LinkReady m) {
  if (m.link && links_.link_wanted(m.device_id, *m.link)) link_up(m.device_id, std::move(m.link));
}

void ClientActor::link_up(const std::string& device_id, std::shared_ptr<NewLink> link) {
  const bool quic = link->quic != nullptr;
  log::info(
      kTarget, "link up",
      {{"device", device_id}, {"addr", link->address}, {"path", link->route}, {"quic", quic}});
  if (link->route == addrs::route::kRelay) server_apply(server_.relay_linked());
  if (!links_.has(device_id)) return;
  auto [senders, inputs] = pace::link_inputs_new(kLinkQueue);
  links_apply(links_.link_up(device_id, *link, senders));  // the Resume, first on it
  const LinkEntry* e = links_.entry(device_id);
  const auto& hello = link->hello;
  remote_.features_set(device_id, hello.features);
  if (quic && cfg_.ports.route_watch) cfg_.ports.route_watch(link, e->epoch, me());
  store::PeerGreeting greeting{hello.device_name, hello.app_version, hello.platform, hello.edition};
  store::store_touch_peer(store_, device_id, e->last_seen_ms, greeting, link->address);

  const std::uint64_t epoch = e->epoch;
  const bool pick = e->relay && e->relay->pick;
  if (cfg_.ports.link_driver) {
    cfg_.ports.link_driver(LinkStart{device_id, epoch, std::move(link), std::move(inputs),
                                     senders.main.downgrade(), me()});
  }
  if (pick && cfg_.ports.relay_pick_timer) cfg_.ports.relay_pick_timer(device_id, epoch, me());
  if (e->path == addrs::route::kRelay && !quic && cfg_.ports.link_check_timer) {
    cfg_.ports.link_check_timer(device_id, epoch, me());
  }
  wake_apply(wake_.settle_awake(device_id));
  link_handover(device_id);
  peer_list_publish();
}

void ClientActor::link_handover(const std::string& device_id) {
  sessions_apply(sessions_.attach_all(device_id, cfg_.device_name, cfg_.device_kind == 3 ? 3 : 2));
  links_apply(links_.handover(device_id));  // spawns, spawn options, watch mode
  const LinkEntry* e = links_.entry(device_id);
  remote_apply(device_id, remote_.link_up(device_id, e ? e->mux : nullptr));
  convo_apply(convo_.link_up(device_id));
}

void ClientActor::on(msg::LinkDown m) {
  log::info(kTarget, "link down", {{"device", m.device_id}, {"epoch", m.epoch}});
  if (links_.closing_down(m.device_id, m.epoch)) return;
  if (!links_.link_down(m.device_id, m.epoch)) return;
  convo_.link_down(m.device_id);
  remote_link_dropped(m.device_id);
  schedule_retry(m.device_id);
}

void ClientActor::on(msg::LinkHeard m) {
  if (links_.round_trip(m.device_id, m.epoch, m.sent_ms, m.rtt_ms)) peer_list_publish();
}

void ClientActor::on(msg::PeerMessage m) {
  const LinkEntry* e = links_.heard(m.device_id, m.epoch);
  if (!e) return;
  const auto& body = m.envelope.body;
  // Requesters' streams belong to the multiplexer; the rest are sessions'.
  if (m.envelope.stream != 0 && e->mux && e->mux->find(m.envelope.stream)) {
    e->mux->dispatch(m.envelope.stream, m.envelope);
    return;
  }
  if (m.envelope.stream == 0) {
    if (const auto* r = body.resume()) {
      if (e->mux) e->mux->resume_apply(*r);
    }
    if (remote_body_in(m.device_id, m.envelope)) return;
    if (const auto* info = body.wake_info()) {
      wake_apply(wake_.store(m.device_id, *info));
      return;
    }
    if (const auto* h = body.hello()) {
      notice_apply(m.device_id, *h);
      return;
    }
    if (auto n = notice_in(m.device_id, m.envelope); n.taken) {
      if (n.event) events_.send(std::move(*n.event));
      return;
    }
  }
  if (m.envelope.stream != 0) {
    if (auto out = convo_.take(m.device_id, m.envelope)) {
      convo_apply(std::move(*out));
      return;
    }
  } else if (convo_lists_in(m.device_id, m.envelope)) {
    return;
  }
  if (auto u = sessions_.take(m.device_id, m.envelope)) {
    convo_session_events(m.device_id, *u);
    sessions_apply(sessions_.update(m.device_id, std::move(*u), now()));
  }
}

void ClientActor::link_lost(const std::string& device_id) {
  const auto was = links_.give_up(device_id);
  if (!was) return;
  if (was->had_link) {
    convo_.link_down(device_id);
    remote_link_dropped(device_id);
  }
  if (was->wanted) connect_start(device_id);
}

void ClientActor::on(msg::ConnectFailed m) {
  if (!m.service_code.empty()) {
    server_status_set({m.service_code, m.text, server_.status().connected});
  }
  std::string code;
  links_apply(links_.connect_failed(m, code));
  if (code.empty()) return;
  remote_.attempt_failed(m.device_id, calls::RemoteError{code, m.text});
  schedule_retry(m.device_id);
  peer_list_publish();
}

void ClientActor::on(msg::RelayPickDue m) {
  const LinkEntry* e = links_.entry(m.device_id);
  if (!e || e->epoch != m.epoch || !e->link || e->over_quic || e->path != addrs::route::kRelay ||
      !e->relay || !e->relay->pick || !relay_ || !cfg_.ports.relay_pick) {
    return;
  }
  cfg_.ports.relay_pick(job_for(*e), m.epoch, m.attempt, e->relay->relay, me());
}

void ClientActor::on(msg::RouteChanged m) {
  if (!links_.route_changed(m.device_id, m.epoch, m.route)) return;
  if (m.route == addrs::route::kRelay && cfg_.ports.link_check_timer) {
    cfg_.ports.link_check_timer(m.device_id, m.epoch, me());
  }
  peer_list_publish();
}

void ClientActor::on(msg::LinkCheckDue m) {
  const LinkEntry* e = links_.entry(m.device_id);
  if (!e || e->epoch != m.epoch || !e->link || !e->over_quic || e->path != addrs::route::kRelay ||
      !relay_ || !cfg_.ports.relay_dial) {
    return;
  }
  cfg_.ports.relay_dial(job_for(*e), me());
}

void ClientActor::on(msg::PairingDone m) { computer_added(std::move(m), true); }

bool ClientActor::computer_added(msg::PairingDone m, bool pairing) {
  store::PeerRow row = m.computer;
  if (auto r = store::store_upsert_peer(store_, row); !r) {
    log::warn(kTarget, "pairing: the computer was not saved",
              {{"device", row.device_id}, {"error", r.error().message()}});
    // Shown as paired already, it would be gone at the next start: the user
    // learns it did not stick, and the computer hears nothing more (its
    // link is dropped unused).
    if (pairing) emit_event(event::PairingState{4, "local_io", r.error().message()});
    return false;
  }
  if (relay_) relay_->register_pairings({row.device_id});
  links_.renew(row.device_id);
  peers_reload_from_store();
  if (m.link) {
    link_up(row.device_id, std::move(m.link));
  } else {
    peer_list_publish();
  }
  return true;
}

void ClientActor::on(msg::HubLost) {
  hub_.lost();
  for (const auto& id : links_.hub_lost()) {
    convo_.link_down(id);
    remote_apply(id, remote_.link_dropped(id));
  }
}

}  // namespace tamba::core::client
