// The arms of the user interface's commands: closing a session, the nearby
// list, unpairing and the requests that go to one computer on stream 0.
#include <algorithm>

#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/engine/client/texts.hpp"
#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/net/mux/stream_end.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/session/projects/known_projects.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
}  // namespace

void ClientActor::on(msg::SetNearby m) { links_.set_nearby(std::move(m.list)); }

void ClientActor::on(msg::CloseSession m) {
  convo_apply(convo_.close(m.session));
  sessions_apply(sessions_.close(m.session));
}

void ClientActor::on(msg::WatchSessions m) { links_apply(links_.watch_mode_set(m.mode)); }

void ClientActor::remove_computer(const std::string& device_id, bool unpair_sessions) {
  convo_.forget_device(device_id);
  links_.remove(device_id);
  remote_apply(device_id, remote_.unpaired(device_id));
  if (unpair_sessions) sessions_apply(sessions_.unpaired(device_id));
}

void ClientActor::on(msg::Unpair m) {
  // The account's other devices learn of the removal with the next sync.
  account_owner().sync_removed_save(m.device_id);
  account_publish();
  wake_apply(wake_.forget(m.device_id));
  if (relay_) relay_->unpair_notice(m.device_id);
  store::store_delete_peer(store_, m.device_id);
  Envelope notice;
  notice.body.set_unpair({}).device_id = own_device_id();
  if (const LinkEntry* e = links_.entry(m.device_id)) {
    if (links_.send(m.device_id, notice)) {
      links_.closing_hold(m.device_id);
    } else if (cfg_.ports.direct_notice) {
      cfg_.ports.direct_notice(direct_candidates(*e), e->keys, std::move(notice));
    }
  }
  remove_computer(m.device_id, true);
  peer_list_publish();
}

void ClientActor::on(msg::SpawnTerminal m) {
  if (links_.linked(m.device_id)) {
    Envelope env;
    env.body.set_spawn(std::move(m.request));
    send_to_peer(m.device_id, std::move(env));
    return;
  }
  if (!links_.has(m.device_id)) {
    emit_event(event::SpawnResult{m.device_id, text_not_paired(), "not_paired"});
    return;
  }
  links_apply(links_.spawn_queue(m.device_id, std::move(m.request)));
}

void ClientActor::on(msg::RestoreSessions m) {
  if (!links_.linked(m.device_id)) {
    emit_event(event::RestoreResult{m.device_id, text_unreachable(), "unreachable"});
    return;
  }
  Envelope env;
  auto& r = env.body.set_restore_sessions({});
  r.session_ids = std::move(m.session_ids);
  r.forget = m.flag;
  r.device_id = m.device_id;
  send_to_peer(m.device_id, std::move(env));
}

void ClientActor::on(msg::SpawnOptions m) {
  if (links_.linked(m.device_id)) {
    Envelope env;
    env.body.set_get_spawn_options({});
    send_to_peer(m.device_id, std::move(env));
  } else {
    links_apply(links_.spawn_options_want(m.device_id));
  }
}

void ClientActor::on(msg::EditLaunchCommands m) {
  if (links_.linked(m.device_id)) {
    Envelope env;
    env.body.set_launch_command_edit(std::move(m.edit));
    send_to_peer(m.device_id, std::move(env));
    return;
  }
  event::SpawnOptionsEv ev{m.device_id, {}};
  ev.options.error = text_not_connected();
  ev.options.error_code = "disconnected";
  emit_event(std::move(ev));
}

}  // namespace tamba::core::client
