// The arms of the user interface's commands: terminal sessions, the nearby
// list, unpairing and the requests that go to one computer on stream 0.
#include <algorithm>

#include "tamba-core/client/actor.hpp"
#include "tamba-core/client/texts.hpp"
#include "tamba-core/log/log.hpp"
#include "tamba-core/mux/stream_end.hpp"
#include "tamba-core/projects/known_projects.hpp"
#include "tamba-core/session_ops/images.hpp"
#include "tamba-core/session_ops/paths.hpp"
#include "tamba-core/session_ops/typed_text.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
// Upper bound on one key message: a repeat of 1000 is sent as 400, which also bounds the string
// built for it.
constexpr std::uint32_t kMaxKeyRepeat = 400;

}  // namespace

// Replaces the nearby list and uses it as a hint to try again. A computer linked by anything but a
// non-QUIC "lan" link loses its direct cooldown entry. An unlinked one with a retry pending has
// that retry made due now; one without a pending retry is left alone.
void ClientActor::on(msg::SetNearby m) {
  links_.nearby = std::move(m.list);
  for (auto& n : links_.nearby) {
    LinkEntry* e = entry(n.device_id);
    if (!e) continue;
    if (e->link && !(e->path == "lan" && !e->over_quic)) {
      links_.direct_cooldowns.next_allowed.erase(n.device_id);
    } else if (!e->link && !e->connecting && e->next_attempt) {
      e->next_attempt = now();
    }
  }
}

// Registers the session in the table whether or not the computer is linked. With a link, the
// attach goes out at once; without one, the session waits in the table, not marked attached here,
// while a connection is started.
void ClientActor::on(msg::OpenSession m) {
  Session s;
  s.device_id = m.device_id;
  s.session_id = m.session_id;
  s.stream = attach_counter_++;
  s.client_instance = cfg_.random->next_u64();
  s.cols = m.cols;
  s.rows = m.rows;
  s.size_mode = m.size_mode;
  s.want_control = m.want_control;
  s.agent_only = m.agent_only;
  sessions_.port().open(m.session, s, cfg_.device_name, cfg_.device_kind);
  LinkEntry* e = entry(m.device_id);
  if (e && e->link) {
    Envelope env;
    env.stream = s.stream;
    env.body.set_attach(
        sessions_.port().attach_for(s, cfg_.device_name, cfg_.device_kind == 3 ? 3 : 2));
    s.attached = true;
    // The envelope is complete and `attached` is set before this move, since `s` must not be read
    // afterwards.
    sessions_.table()[m.session] = std::move(s);
    send_to_peer(m.device_id, std::move(env));
  } else {
    sessions_.table()[m.session] = std::move(s);
    connect_start(m.device_id);
  }
}

// The common way out for keys, typed text and inserted paths. Unknown sessions and empty input are
// ignored, and when the port returns no envelope nothing is sent.
void ClientActor::send_input_bytes(std::uint32_t session, std::string bytes) {
  Session* s = sessions_.find(session);
  if (!s || bytes.empty()) return;
  if (auto env = sessions_.port().input(*s, std::move(bytes))) {
    send_to_peer(s->device_id, std::move(*env));
  }
}

void ClientActor::on(msg::SendInput m) { send_input_bytes(m.session, std::move(m.bytes)); }

void ClientActor::on(msg::SendKey m) {
  const Session* s = sessions_.find(m.session);
  if (!s) return;
  const std::string one = sessions_.port().key_input(*s, m.key);
  if (one.empty()) return;
  // A repeat of 0 means a single press. The key is encoded once and its bytes are joined, so a
  // three-byte key repeated 5 times leaves as one 15-byte input.
  const std::uint32_t n = m.repeat == 0 ? 1 : std::min(m.repeat, kMaxKeyRepeat);
  std::string out;
  out.reserve(one.size() * n);
  for (std::uint32_t i = 0; i < n; ++i) out += one;
  send_input_bytes(m.session, std::move(out));
}

void ClientActor::on(msg::SendText m) {
  const Session* s = sessions_.find(m.session);
  if (!s) return;
  std::string out = typed_text_input(m.text, sessions_.port().bracketed_paste(*s));
  // Enter is added after the text has been converted, so it is encoded as a key press and not as
  // part of the typed text.
  if (m.submit) out += sessions_.port().key_input(*s, KeyEvent{"Enter", 0});
  send_input_bytes(m.session, std::move(out));
}

void ClientActor::on(msg::ResizeSession m) {
  Session* found = sessions_.find(m.session);
  if (!found) return;
  Session& s = *found;
  // The size is stored before the early return below, so the session keeps its latest size even
  // when no resize is sent. Both sides are at least 2: a request for 0 by 40 is stored as 2 by 40.
  s.cols = std::max<std::uint16_t>(m.cols, 2);
  s.rows = std::max<std::uint16_t>(m.rows, 2);
  if (!s.attached || s.size_mode == 1) return;
  Envelope env;
  env.stream = s.stream;
  auto& r = env.body.set_resize({});
  r.cols = s.cols;
  r.rows = s.rows;
  r.mode = static_cast<decltype(r.mode)>(s.size_mode);
  send_to_peer(s.device_id, std::move(env));
}

void ClientActor::on(msg::CloseSession m) {
  // While the port reports that the conversation needs this session, the close request changes
  // nothing.
  if (sessions_.port().convo_needs(m.session)) return;
  convo_apply(convo_.close(m.session));
  sessions_apply(sessions_.close(m.session));
}

void ClientActor::on(msg::AgentAction m) {
  const Session* s = sessions_.find(m.session);
  std::optional<Envelope> env;
  if (s) env = sessions_.port().agent_action(*s, m.request_id, m.action);
  if (!env) {
    // Nothing will answer it: the requester hears at once that it failed.
    event::AgentActionResult r{m.session, m.request_id, {}};
    r.result.id = m.request_id;
    r.result.outcome = kAgentOutcomeFailed;
    r.result.message = text_agent_not_connected();
    emit_event(std::move(r));
    return;
  }
  // `s` is not null here: an envelope exists only if the session was found.
  send_to_peer(s->device_id, std::move(*env));
}

void ClientActor::on(msg::InsertPaths m) {
  const Session* s = sessions_.find(m.session);
  if (!s) return;
  auto text = session_paths_text(m.paths, sessions_.port().bracketed_paste(*s));
  // Nothing is typed when the paths yield no text.
  if (text) send_input_bytes(m.session, std::move(*text));
}

void ClientActor::on(msg::SendImages m) {
  proto::v1::Send send;
  send.text = std::move(m.prompt);
  send.force = m.flag;
  send.images = std::move(m.files);
  send.replaces = std::move(m.replaces);
  const Session* s = sessions_.find(m.session);
  // A missing session counts as not taking images. That needs no error here, because the
  // AgentAction arm called below looks the session up again and reports the failure to the
  // requester.
  const bool takes = s && sessions_.port().has_feature(*s, "send_images");
  proto::v1::AgentAction action;
  action.action.set_send(session_images_send(std::move(send), takes));
  on(msg::AgentAction{std::move(action), m.request_id, m.session});
}

// Linked computers are told of a new mode at once. Unlinked ones matter only when the mode is not
// 0 and this is not a desktop: those not quiet connect now with a fresh backoff, while quiet ones
// merely get a retry scheduled if none is pending. Repeating the current mode does nothing.
void ClientActor::on(msg::WatchSessions m) {
  if (m.mode == links_.watch_mode) return;
  links_.watch_mode = m.mode;
  for (auto& [id, e] : links_) {
    if (e.link) {
      watch_mode_send(id);
    } else if (m.mode != 0 && !cfg_.desktop) {
      if (!quiet(e) && !e.connecting) {
        e.backoff = kFirstBackoff;
        connect_start(id);
      } else if (quiet(e) && !e.next_attempt && !e.connecting) {
        schedule_retry(id);
      }
    }
  }
}

// Drops what the client holds about one computer. `device_id` must not refer to a string inside
// the entries erased here, since it is still read after links_.erase. With `unpair_sessions`
// false, the terminal sessions are left as they are.
void ClientActor::remove_computer(const std::string& device_id, bool unpair_sessions) {
  convo_known_projects_forget(store_, device_id);
  convo_.forget_device(device_id);
  convo_lists_.erase(device_id);
  known_projects_.erase(device_id);
  links_.erase(device_id);
  remote_apply(device_id, remote_.unpaired(device_id));
  if (unpair_sessions) sessions_apply(sessions_.unpaired(device_id));
  links_.direct_cooldowns.next_allowed.erase(device_id);
  links_.p2p_backoff.entries.erase(device_id);
  links_.p2p_addrs.erase(device_id);
}

// Tells the other side before forgetting it. The notice needs the entry's link, or its addresses
// and keys, so remove_computer has to come after it. A failed send does not stop the unpairing.
void ClientActor::on(msg::Unpair m) {
  // The account's other devices learn of the removal with the next sync.
  account_owner().sync_removed_save(m.device_id);
  account_publish();
  wake_.forget(m.device_id);
  if (relay_) relay_->unpair_notice(m.device_id);
  store_delete_peer(store_, m.device_id);
  Envelope notice;
  notice.body.set_unpair({}).device_id = own_device_id();
  if (LinkEntry* e = entry(m.device_id)) {
    if (e->link) {
      (void)e->link->main.try_send(std::move(notice));
      // The link moves to closing_ instead of being dropped with its entry, which leaves the
      // queued notice up to kUnpairDrain to get out.
      closing_.push_back({m.device_id, e->epoch, std::move(*e->link), now() + kUnpairDrain});
      // Moving the contents out leaves e->link set, so it must be cleared for the entry to count
      // as unlinked.
      e->link.reset();
    } else if (cfg_.ports.direct_notice) {
      cfg_.ports.direct_notice(direct_candidates(*e), e->keys, std::move(notice));
    }
  }
  remove_computer(m.device_id, true);
  peer_list_publish();
}

// Lets go of a parked link as soon as it has closed by itself, or when its time is up.
void ClientActor::closing_step() {
  std::erase_if(closing_, [this](const ClosingLink& c) {
    if (c.link.main.is_closed()) return true;  // its tasks ended
    if (now() < c.until) return false;
    log::info(kTarget, "closing an unpaired computer's link", {{"device", c.device_id}});
    return true;
  });
}

// The device id names a computer again (paired anew): its old link goes, so
// that the old link's reports cannot be taken for the new one's.
void ClientActor::closing_release(const std::string& device_id) {
  std::erase_if(closing_, [&](const ClosingLink& c) { return c.device_id == device_id; });
}

// A linked computer gets the request at once and an unpaired one is answered with an error. For a
// paired computer without a link, the request is queued on its entry and a connection is started
// without waiting out the old backoff.
void ClientActor::on(msg::SpawnTerminal m) {
  LinkEntry* e = entry(m.device_id);
  if (e && e->link) {
    Envelope env;
    env.body.set_spawn(std::move(m.request));
    send_to_peer(m.device_id, std::move(env));
    return;
  }
  if (!e) {
    emit_event(event::SpawnResult{m.device_id, text_not_paired(), "not_paired"});
    return;
  }
  e->queued_spawns.push_back(std::move(m.request));
  e->backoff = kFirstBackoff;
  connect_start(m.device_id);
}

// Unlike a spawn, a restore is not queued: without a link the requester hears "unreachable" right
// away, also when the computer is unknown.
void ClientActor::on(msg::RestoreSessions m) {
  LinkEntry* e = entry(m.device_id);
  if (!e || !e->link) {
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

void ClientActor::on(msg::ProjectOp m) {
  LinkEntry* e = entry(m.device_id);
  if (e && e->link) {
    // The operation is recorded first because the send moves m.request away.
    project_op_queue(m.device_id, m.request, m.request_id);
    send_to_peer(m.device_id, std::move(m.request));
  } else if (e) {
    emit_event(event::ProjectResult{m.device_id, m.request_id, text_unreachable(), "unreachable"});
  } else {
    emit_event(event::ProjectResult{m.device_id, m.request_id, text_not_paired(), "not_paired"});
  }
}

// Needs a live link; otherwise the user gets an error text and the request is dropped, not kept
// for later.
void ClientActor::on(msg::EndSession m) {
  LinkEntry* e = entry(m.device_id);
  if (!e || !e->link) {
    emit_event(event::ErrorText{text_unreachable(), m.device_id});
    return;
  }
  Envelope env;
  auto& b = env.body.set_end_session({});
  b.session_id = m.session_id;
  b.device_id = m.device_id;
  send_to_peer(m.device_id, std::move(env));
}

void ClientActor::on(msg::SetSessionNote m) {
  LinkEntry* e = entry(m.device_id);
  if (!e || !e->link) {
    emit_event(event::ErrorText{text_unreachable(), m.device_id});
    return;
  }
  Envelope env;
  auto& b = env.body.set_set_note({});
  b.session_id = m.session_id;
  b.note = m.note;
  b.device_id = m.device_id;
  send_to_peer(m.device_id, std::move(env));
}

void ClientActor::on(msg::SpawnOptions m) {
  LinkEntry* e = entry(m.device_id);
  if (e && e->link) {
    Envelope env;
    env.body.set_get_spawn_options({});
    send_to_peer(m.device_id, std::move(env));
  } else if (e) {
    // The wish is remembered on the entry while the connection is made. A computer without an
    // entry gets neither a request nor an event.
    e->spawn_options_wanted = true;
    e->backoff = kFirstBackoff;
    connect_start(m.device_id);
  }
}

void ClientActor::on(msg::EditLaunchCommands m) {
  LinkEntry* e = entry(m.device_id);
  if (e && e->link) {
    Envelope env;
    env.body.set_launch_command_edit(std::move(m.edit));
    send_to_peer(m.device_id, std::move(env));
    return;
  }
  // An edit is not kept for later. The refusal travels in the same event type as the spawn
  // options, with only its error fields filled.
  event::SpawnOptionsEv ev{m.device_id, {}};
  ev.options.error = text_not_connected();
  ev.options.error_code = "disconnected";
  emit_event(std::move(ev));
}

}  // namespace tamba::core::client
