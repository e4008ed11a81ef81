#include "tamba-ffi/api/admin_convert.hpp"

#include <array>
#include <map>

#include "tamba-core/engine/wake/book.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-ffi/records/session_runs.hpp"

namespace tamba::ffi {

namespace v1 = proto::v1;
namespace admin = core::admin;

namespace {

std::int64_t i64(std::uint64_t v) { return saturate_i64(v); }

UiDaemonPeer peer_to_api(const v1::PeerInfo& p) {
  return UiDaemonPeer{p.device_id,
                      p.name,
                      p.kind,
                      p.fingerprint,
                      p.online,
                      p.path,
                      p.address,
                      i64(p.paired_at_ms),
                      i64(p.last_seen_ms),
                      p.app_version};
}

std::vector<UiDaemonPeer> peers_to_api(const std::vector<v1::PeerInfo>& list) {
  std::vector<UiDaemonPeer> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(peer_to_api(p));
  return out;
}

UiDaemonStatus status_to_api(const v1::StatusReply& s) {
  static const v1::Power kNoPower;
  const v1::Power& p = s.power ? *s.power : kNoPower;
  return UiDaemonStatus{s.device_id,
                        s.device_name,
                        s.fingerprint,
                        s.version,
                        s.paused,
                        i64(s.paused_until_ms),
                        s.sessions,
                        s.clients,
                        s.server_url,
                        s.server_connected,
                        s.lan_port,
                        s.pair_window_open,
                        peers_to_api(s.connected),
                        s.account_email,
                        s.server_problem,
                        s.server_problem_message,
                        s.server_official,
                        p.holding,
                        core::wake::keep_awake_status(p).second,
                        p.has_battery,
                        p.network_wake,
                        p.has_lid,
                        p.lid_holding,
                        core::wake::lid_status(p).second};
}

std::string agent_status_text(const v1::SessionInfo& s) {
  if (!s.agent_status) return {};
  switch (s.agent_status->state) {
    case 1:
      return "idle";
    case 2:
      return "working";
    case 3:
      return "approval";
    case 4:
      return "choice";
    default:
      return {};
  }
}

UiDaemonSession session_to_api(const v1::SessionInfo& s) {
  const bool app = std::find(s.features.begin(), s.features.end(), "app") != s.features.end();
  UiDaemonSession d;
  copy_session_runs(s, d);
  d.host_device_id = s.host_device_id;
  d.host_device_name = s.host_device_name;
  d.harness.harness = s.harness;
  d.harness.label = s.harness_label;
  d.agent_status = agent_status_text(s);
  d.xx_version = s.xx_version;
  d.conversation = s.conversation;
  d.app_can_open = app && s.app_can_open;
  d.app_link = app ? s.app_link : std::string();
  return d;
}

UiAdminSpawnOptions spawn_options_to_api(const v1::SpawnOptions& o) {
  UiAdminSpawnOptions out;
  copy_spawn_option_runs(o, out);
  return out;
}

UiAccountState account_to_api(const v1::AccountState& a) {
  UiAccountState out{a.email,
                     a.account_id,
                     a.code_sent_to,
                     a.busy,
                     a.error,
                     a.error_code,
                     {},
                     a.has_password,
                     a.check_email,
                     a.check_exists,
                     a.check_has_password,
                     a.done};
  for (const auto& d : a.devices) {
    out.devices.push_back(UiAccountDeviceInfo{d.device_id, d.kind, d.platform, d.model, d.online,
                                              d.me, i64(d.last_seen_ms)});
  }
  return out;
}

std::optional<UiAdminEvent> report_to_api(const v1::Envelope::Body& body) {
  using Case = v1::Envelope::Body::Case;
  namespace e = admin_event;
  switch (body.which()) {
    case Case::kError: {
      const auto& m = *body.error();
      return UiAdminEvent{e::Error{m.message, m.reason}};
    }
    case Case::kStatusReply:
      return UiAdminEvent{e::Status{status_to_api(*body.status_reply())}};
    case Case::kPeerList:
      return UiAdminEvent{e::Peers{peers_to_api(body.peer_list()->peers)}};
    case Case::kPairInfo: {
      const auto& m = *body.pair_info();
      return UiAdminEvent{e::PairInfo{m.code, m.qr, i64(m.expires_at_ms), m.fingerprint}};
    }
    case Case::kPairRequest: {
      const auto& m = *body.pair_request();
      return UiAdminEvent{e::PairRequest{m.request_id, m.device_name, m.device_kind, m.sas,
                                         m.fingerprint, m.address, m.vouched_by}};
    }
    case Case::kPairDecision: {
      const auto& m = *body.pair_decision();
      return UiAdminEvent{e::PairDecision{m.request_id, m.allow, m.withdrawn}};
    }
    case Case::kPairProgress: {
      const auto& m = *body.pair_progress();
      std::optional<UiDaemonPeer> peer;
      if (m.peer) peer = peer_to_api(*m.peer);
      return UiAdminEvent{e::PairProgress{m.state, m.sas, m.message,
                                          std::string(admin_error_code_name(m.reason)), peer}};
    }
    case Case::kSettings: {
      const auto& values = body.settings()->values;
      return UiAdminEvent{e::Settings{sorted_settings({values.begin(), values.end()})}};
    }
    case Case::kActivity: {
      const auto& m = *body.activity();
      return UiAdminEvent{e::Activity{std::string(activity_kind_text(m.kind)), m.device_id,
                                      m.device_name, m.session_id, m.session_title, m.detail}};
    }
    case Case::kSpawnOptions: {
      const auto& m = *body.spawn_options();
      return UiAdminEvent{
          e::SpawnOptions{m.device_id, spawn_options_to_api(m), m.error, m.error_code}};
    }
    case Case::kAccountState:
      return UiAdminEvent{e::AccountState{account_to_api(*body.account_state())}};
    case Case::kFeedbackPush: {
      const auto& m = *body.feedback_push();
      std::optional<UiFeedbackMessage> message;
      if (m.message) message = feedback_record_to_api(*m.message);
      return UiAdminEvent{e::FeedbackPush{
          UiFeedbackPush{m.kind, m.thread_id, m.status, i64(m.unread_user), message}}};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view admin_error_code_name(std::int32_t code) noexcept {
  static constexpr std::array<std::string_view, 12> kNames = {
      "not_found",   "wrong_code", "expired",  "declined", "paused",           "unreachable",
      "bad_address", "timeout",    "own_code", "too_many", "sign_in_required", "account_mismatch"};
  if (code < 1 || code > 12) return {};
  return kNames[static_cast<std::size_t>(code - 1)];
}

UiFeedbackAttachment feedback_attachment_to_api(const v1::FeedbackAttachment& a) {
  return UiFeedbackAttachment{a.id, a.filename, a.mime, a.kind, i64(a.size), i64(a.created_at)};
}

UiFeedbackThread feedback_thread_to_api(const v1::FeedbackThread& t) {
  return UiFeedbackThread{t.id,
                          t.status,
                          i64(t.created_at),
                          i64(t.updated_at),
                          i64(t.last_message_at),
                          i64(t.unread_user)};
}

UiFeedbackMessage feedback_record_to_api(const v1::FeedbackMessage& m) {
  UiFeedbackMessage out{i64(m.id),         m.thread_id,        m.sender_role,
                        m.sender_name,     m.device_id,        m.body,
                        i64(m.created_at), i64(m.recalled_at), {}};
  for (const auto& a : m.attachments) out.attachments.push_back(feedback_attachment_to_api(a));
  return out;
}

std::optional<UiAdminEvent> admin_event_to_api(admin::AdminEvent event) {
  namespace e = admin_event;
  if (std::holds_alternative<admin::Connected>(event)) return UiAdminEvent{e::Connected{}};
  if (auto* d = std::get_if<admin::Disconnected>(&event)) {
    return UiAdminEvent{e::Disconnected{std::move(d->reason)}};
  }
  if (auto* s = std::get_if<admin::SessionsSeen>(&event)) {
    e::Sessions out{s->all_devices, {}, s->list.paused, peers_to_api(s->list.unreachable)};
    for (const auto& info : s->list.sessions) out.sessions.push_back(session_to_api(info));
    return UiAdminEvent{std::move(out)};
  }
  if (auto* u = std::get_if<admin::UpdateAsk>(&event)) {
    return UiAdminEvent{e::UpdateRequest{std::to_string(u->call_id), u->from_name, u->from_id}};
  }
  return report_to_api(std::get<admin::DaemonReport>(event).body);
}

}  // namespace tamba::ffi
