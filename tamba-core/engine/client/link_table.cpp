// Making connections is the phone's business; beside a local daemon the hub
// owns them and the steps that would start one do nothing.
#include "tamba-core/engine/client/link_table.hpp"

#include <algorithm>
#include <utility>

#include "tamba-base/clip.hpp"
#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/net/addrs/socket_addr.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/jitter.hpp"
#include "tamba-core/service/control/control.hpp"
#include "tamba-crypto/lib.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";

int route_rank(const std::string& route) {
  if (route == addrs::route::kLan || route == addrs::route::kLocal) return 3;
  if (route == addrs::route::kDirect) return 2;
  if (route == addrs::route::kRelay) return 1;
  return 0;
}

Envelope ping_at(std::uint64_t now_ms) {
  Envelope env;
  env.body.set_ping({}).nonce = now_ms;
  return env;
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

void LinksOut::add(LinksOut other) {
  append(send, other.send);
  append(lost, other.lost);
  append(connects, other.connects);
  append(direct_attempts, other.direct_attempts);
  append(p2p_attempts, other.p2p_attempts);
  append(events, other.events);
  sweep = sweep || other.sweep;
  publish = publish || other.publish;
}

LinkTable::LinkTable(LinkSettings settings, rt::Clock& clock, rt::Random& random, Asks asks)
    : settings_(std::move(settings)),
      clock_(clock),
      random_(random),
      asks_(std::move(asks)),
      sweep_(clock.now()) {}

Duration LinkTable::jitter(Duration d) { return rt::jittered(random_, d); }

LinkEntry* LinkTable::edit(const std::string& id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

const LinkEntry* LinkTable::entry(const std::string& id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

bool LinkTable::linked(const std::string& id) const {
  const LinkEntry* e = entry(id);
  return e && e->link.has_value();
}

std::vector<std::string> LinkTable::ids() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [id, e] : map_) out.push_back(id);
  return out;
}

void LinkTable::stored(const StoredComputer& c) {
  const store::PeerRow& row = c.row;
  auto [it, fresh] = map_.try_emplace(row.device_id);
  LinkEntry& e = it->second;
  if (fresh) e.device_id = row.device_id;
  e.name = row.name;
  e.last_addr = row.last_addr;
  e.keys = row.keys;
  e.paired_at_ms = row.paired_at_ms;
  e.last_seen_ms = row.last_seen_ms;
  e.kind = static_cast<std::uint32_t>(row.kind);
  e.platform = c.platform;
  e.edition = c.edition;
  e.app_version = c.app_version;
  e.manual_addrs = c.manual_addrs;
}

void LinkTable::hub_computer(const proto::v1::PeerInfo& info, bool local, std::uint8_t status) {
  auto [it, fresh] = map_.try_emplace(info.device_id);
  if (fresh) closing_release(info.device_id);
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
      local ? 0 : std::max<std::int64_t>(static_cast<std::int64_t>(info.paired_at_ms), 1);
  e.last_seen_ms = static_cast<std::int64_t>(info.last_seen_ms);
  e.kind = 1;
  e.status = status;
}

std::optional<std::uint64_t> LinkTable::hub_link(const std::string& device_id,
                                                 const pace::LinkSenders& senders) {
  LinkEntry* e = edit(device_id);
  if (!e || e->link) return std::nullopt;
  e->epoch += 1;
  e->link = senders;
  e->connecting = false;
  e->answer_deadline.reset();
  e->rtt_ms = 0;
  e->last_heard_ms = now_ms();
  e->backoff = kFirstBackoff;
  e->next_attempt.reset();
  return e->epoch;
}

std::vector<std::string> LinkTable::hub_lost() {
  std::vector<std::string> out;
  for (auto& [id, e] : map_) {
    e.link.reset();
    e.status = 0;
    out.push_back(id);
  }
  return out;
}

void LinkTable::remove(const std::string& device_id) {
  map_.erase(device_id);
  direct_cooldowns_.next_allowed.erase(device_id);
  p2p_backoff_.entries.erase(device_id);
  p2p_addrs_.erase(device_id);
}

void LinkTable::renew(const std::string& device_id) {
  closing_release(device_id);
  map_.erase(device_id);
}

bool LinkTable::send(const std::string& device_id, Envelope env) {
  LinkEntry* e = edit(device_id);
  if (!e || !e->link) return false;
  (void)e->link->main.try_send(std::move(env));
  return true;
}

void LinkTable::rename(const std::string& device_id, std::string name) {
  if (LinkEntry* e = edit(device_id)) e->name = std::move(name);
}

bool LinkTable::app_version_set(const std::string& device_id, const std::string& version) {
  LinkEntry* e = edit(device_id);
  if (!e || version.empty() || version == e->app_version) return false;
  e->app_version = version;
  return true;
}

void LinkTable::status_set(const std::string& device_id, std::uint8_t status,
                           std::optional<std::string> text) {
  LinkEntry* e = edit(device_id);
  if (!e) return;
  e->status = status;
  if (text) e->status_text = std::move(*text);
}

void LinkTable::not_paired(const std::string& device_id, std::string text) {
  LinkEntry* e = edit(device_id);
  if (!e) return;
  e->connecting = false;
  e->status = 4;
  e->status_text = std::move(text);
}

void LinkTable::watch_state_set(const std::string& device_id,
                                std::optional<proto::v1::SessionList> list) {
  if (LinkEntry* e = edit(device_id)) e->watch_state = std::move(list);
}

LinksOut LinkTable::handover(const std::string& device_id) {
  LinksOut out;
  LinkEntry* e = edit(device_id);
  if (!e) return out;
  auto spawns = std::move(e->queued_spawns);
  e->queued_spawns.clear();
  for (auto& sp : spawns) {
    Envelope env;
    env.body.set_spawn(std::move(sp));
    out.send.emplace_back(device_id, std::move(env));
  }
  if (e->spawn_options_wanted) {
    e->spawn_options_wanted = false;
    Envelope env;
    env.body.set_get_spawn_options({});
    out.send.emplace_back(device_id, std::move(env));
  }
  if (auto env = watch_mode_update(device_id)) out.send.emplace_back(device_id, std::move(*env));
  return out;
}

LinksOut LinkTable::spawn_queue(const std::string& device_id, proto::v1::Spawn spawn) {
  LinkEntry* e = edit(device_id);
  if (!e) return {};
  e->queued_spawns.push_back(std::move(spawn));
  return connect_with(device_id, kFirstBackoff);
}

LinksOut LinkTable::spawn_options_want(const std::string& device_id) {
  LinkEntry* e = edit(device_id);
  if (!e) return {};
  e->spawn_options_wanted = true;
  return connect_with(device_id, kFirstBackoff);
}

LinksOut LinkTable::connect_with(const std::string& device_id, Duration backoff) {
  LinkEntry* e = edit(device_id);
  if (!e) return {};
  e->backoff = backoff;
  return connect_start(device_id);
}

LinksOut LinkTable::watch_mode_set(std::uint32_t mode) {
  LinksOut out;
  if (mode == watch_mode_) return out;
  watch_mode_ = mode;
  std::vector<std::string> start;
  for (auto& [id, e] : map_) {
    if (e.link) {
      if (auto env = watch_mode_update(id)) out.send.emplace_back(id, std::move(*env));
    } else if (mode != kWatchOff && !settings_.desktop && !e.connecting) {
      if (!quiet(e)) {
        e.backoff = kFirstBackoff;
        start.push_back(id);
      } else if (!e.next_attempt) {
        schedule_retry(id);
      }
    }
  }
  for (auto& id : start) out.add(connect_start(id));
  return out;
}

LinksOut LinkTable::manual_addrs_set(const std::string& device_id, std::vector<std::string> addrs) {
  LinksOut out;
  LinkEntry* e = edit(device_id);
  if (!e) return out;
  e->manual_addrs = std::move(addrs);
  if (settings_.desktop) return out;
  if (e->link && !(e->path == addrs::route::kLan && !e->over_quic)) {
    direct_cooldowns_.next_allowed.erase(device_id);
  } else if (!e->link && !e->connecting) {
    e->backoff = kFirstBackoff;
    out.add(connect_start(device_id));
  }
  return out;
}

bool LinkTable::in_use(const LinkEntry& e) const {
  return (asks_.busy && asks_.busy(e.device_id)) || !e.queued_spawns.empty() ||
         e.spawn_options_wanted || (asks_.waking && asks_.waking(e.device_id));
}

bool LinkTable::wanted(const LinkEntry& e) const { return in_use(e) || watch_mode_ != kWatchOff; }

bool LinkTable::quiet(const LinkEntry& e) const {
  if (!server_connected_ || online_.count(e.device_id) ||
      (asks_.waking && asks_.waking(e.device_id))) {
    return false;
  }
  return std::none_of(nearby_.begin(), nearby_.end(),
                      [&](const NearbyComputer& n) { return n.device_id == e.device_id; });
}

std::vector<std::string> LinkTable::direct_candidates(const LinkEntry& e) const {
  std::vector<std::string> out;
  auto add = [&](std::string a) {
    if (addrs::socket_addr_parse(a) && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(std::move(a));
  };
  for (auto& n : nearby_) {
    if (n.device_id != e.device_id) continue;
    for (auto& a : n.addrs) add(std::string(trim_ascii(a, " \t")));
  }
  for (auto& a : e.manual_addrs) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  std::string_view rest = e.last_addr;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    add(std::string(trim_ascii(rest.substr(0, comma), " \t")));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

ConnectJob LinkTable::job_for(const LinkEntry& e) const {
  ConnectJob j;
  j.device_id = e.device_id;
  j.name = e.name;
  j.keys = e.keys;
  j.kind = e.kind;
  j.paired_at_ms = e.paired_at_ms;
  j.last_seen_ms = e.last_seen_ms;
  j.candidates = direct_candidates(e);
  const bool endpoint = settings_.endpoint_ready && settings_.endpoint_ready();
  if (auto it = p2p_addrs_.find(e.device_id); endpoint && it != p2p_addrs_.end())
    j.p2p_addr = it->second;
  j.relay = relay_;
  j.own_name = settings_.device_name;
  j.own_kind = settings_.device_kind;
  j.network_class = settings_.network_class;
  return j;
}

LinksOut LinkTable::connect_start(const std::string& device_id) {
  LinksOut out;
  if (settings_.desktop) return out;
  LinkEntry* e = edit(device_id);
  if (!e || e->link || e->connecting) return out;
  if (!e->attempt.expired()) {
    // The link-lost rule cleared `connecting`, but the attempt it started
    // still runs: its outcome stands for this one, so that a burst of
    // network changes makes one attempt and not one per change. The next
    // tick looks again, for an attempt that ends without a report.
    e->next_attempt = now();
    return out;
  }
  ConnectJob job = job_for(*e);
  job.attempt = std::make_shared<char>(0);
  e->attempt = job.attempt;
  if (job.p2p_addr) retry::convo_session_by_id(p2p_backoff_, device_id, clock_);
  log::info(
      kTarget, "connecting",
      {{"device", device_id},
       {"lan", job.candidates.size() - std::min(job.candidates.size(), e->manual_addrs.size())},
       {"manual", e->manual_addrs.size()},
       {"p2p", job.p2p_addr.has_value()},
       {"relay", job.relay}});
  e->connecting = true;
  if (!quiet(*e) || e->status != 0) e->status = 1;
  out.connects.push_back(std::move(job));
  out.publish = true;
  return out;
}

void LinkTable::schedule_retry(const std::string& device_id) {
  LinkEntry* e = edit(device_id);
  if (!e) return;
  if (!wanted(*e)) {
    e->next_attempt.reset();
    return;
  }
  if (offline_) {
    e->next_attempt = now() + jitter(kOfflineWait);
    return;
  }
  if (quiet(*e)) {
    const Duration w = std::max<Duration>(e->backoff, kQuietFloor);
    e->next_attempt = now() + jitter(w);
    e->backoff = std::min<Duration>(2 * w, kQuietMax);
    return;
  }
  e->next_attempt = now() + jitter(e->backoff);
  e->backoff = std::min<Duration>(2 * e->backoff, kMaxBackoff);
}

LinksOut LinkTable::tick() {
  LinksOut out;
  for (auto& [id, e] : map_) {
    if (e.link && e.answer_deadline && *e.answer_deadline <= now()) {
      log::info(kTarget, "the link did not answer: connecting again", {{"device", id}});
      out.lost.push_back(id);
    }
  }
  if (settings_.desktop) return out;
  std::vector<std::string> due;
  for (auto& [id, e] : map_) {
    if (!e.link && !e.connecting && e.next_attempt && *e.next_attempt <= now()) {
      e.next_attempt.reset();
      if (wanted(e)) due.push_back(id);
    }
  }
  // After the lost links: the actor gives those up first.
  for (auto& id : due) out.add(connect_start(id));
  return out;
}

LinksOut LinkTable::recheck() {
  LinksOut out;
  direct_cooldowns_.next_allowed.clear();
  lan_sweep_soon(false);
  for (auto& [id, e] : map_) {
    if (e.link) {
      if (now_ms() - std::min(now_ms(), e.last_heard_ms) > kRecheckSilentMs) {
        log::info(kTarget, "the link has been silent: connecting again", {{"device", id}});
        out.lost.push_back(id);
      } else if (!e.answer_deadline) {
        out.send.emplace_back(id, ping_at(now_ms()));
        e.ping_sent_ms = now_ms();
        e.answer_deadline = now() + 2s + std::chrono::milliseconds(2 * e.rtt_ms);
      }
    } else if (wanted(e) && !e.connecting) {
      e.backoff = kLostBackoff;
      e.next_attempt = now();
    }
  }
  return out;
}

LinksOut LinkTable::network_changed() {
  LinksOut out;
  lan_sweep_soon(true);
  direct_cooldowns_.next_allowed.clear();
  p2p_backoff_.entries.clear();
  for (auto& [id, e] : map_) {
    if (e.link && e.over_quic) {
      // A QUIC link may move to the new network by itself: asked, not dropped.
      out.send.emplace_back(id, ping_at(now_ms()));
      e.ping_sent_ms = now_ms();
      e.answer_deadline = now() + 8s;
    } else {
      out.lost.push_back(id);
    }
  }
  return out;
}

void LinkTable::set_network(bool up) {
  const bool was_offline = offline_;
  offline_ = !up;
  if (!was_offline || !up) return;
  for (auto& [id, e] : map_) {
    if (!e.link && e.next_attempt) {
      e.backoff = kLostBackoff;
      e.next_attempt = now();
    }
  }
}

LinksOut LinkTable::direct_upgrades() {
  LinksOut out;
  for (auto& [id, e] : map_) {
    if (!e.link || (e.path == addrs::route::kLan && !e.over_quic)) continue;
    if (e.path == addrs::route::kDirect && !e.over_quic) continue;
    ConnectJob job = job_for(e);
    if (job.candidates.empty()) continue;
    if (!retry::convo_newer_than(direct_cooldowns_, id, now())) continue;
    out.direct_attempts.push_back(std::move(job));
  }
  return out;
}

LinksOut LinkTable::p2p_upgrades() {
  LinksOut out;
  if (!settings_.endpoint_ready || !settings_.endpoint_ready()) return out;
  for (auto& [id, e] : map_) {
    if (!e.link || e.path != addrs::route::kRelay || e.over_quic || !p2p_addrs_.count(id)) continue;
    if (!retry::convo_seen_at_least(p2p_backoff_, id, now())) continue;
    retry::convo_session_by_id(p2p_backoff_, id, clock_);
    out.p2p_attempts.push_back(job_for(e));
  }
  return out;
}

bool LinkTable::lan_sweep_target(const LinkEntry& e) const {
  const bool near = std::any_of(nearby_.begin(), nearby_.end(), [&](const NearbyComputer& n) {
    return n.device_id == e.device_id;
  });
  return e.path != addrs::route::kLan && !near && (watch_mode_ == kWatchAllComputers || in_use(e));
}

LinksOut LinkTable::lan_sweep_step(const std::function<bool()>& lan_usable) {
  LinksOut out;
  if (settings_.network_class < 2 || !sweep_.due(now())) return out;
  if (std::none_of(map_.begin(), map_.end(),
                   [&](const auto& kv) { return lan_sweep_target(kv.second); })) {
    sweep_.no_targets(now());
    return out;
  }
  if (!lan_usable || !lan_usable()) {
    sweep_.no_interface(now());
    return out;
  }
  sweep_.started();
  out.sweep = true;
  return out;
}

LinksOut LinkTable::lan_sweep_done(std::vector<std::string> answered) {
  LinksOut out;
  if (!sweep_.done(now(), std::move(answered))) return out;
  log::info(kTarget, "found on this device's networks", {{"count", sweep_.last().size()}});
  std::vector<std::string> start;
  for (auto& [id, e] : map_) {
    if (!lan_sweep_target(e)) continue;
    direct_cooldowns_.next_allowed.erase(id);
    if (!e.link && !e.connecting) {
      e.backoff = kFirstBackoff;
      start.push_back(id);
    }
  }
  for (auto& id : start) out.add(connect_start(id));
  return out;
}

bool LinkTable::link_wanted(const std::string& device_id, const NewLink& link) {
  LinkEntry* e = edit(device_id);
  if (!e) return false;
  const bool relay_move = link.relay_pick && link.route == addrs::route::kRelay && e->link &&
                          e->path == addrs::route::kRelay && !e->over_quic;
  if (!relay_move && e->link && route_rank(e->path) >= route_rank(link.route)) {
    log::info(kTarget, "link not needed: already as good",
              {{"device", device_id}, {"path", link.route}});
    return false;
  }
  if (link.route != addrs::route::kRelay) p2p_backoff_.entries.erase(device_id);
  direct_cooldowns_.next_allowed.erase(device_id);
  return true;
}

LinksOut LinkTable::link_up(const std::string& device_id, const NewLink& link,
                            const pace::LinkSenders& senders) {
  LinksOut out;
  LinkEntry* e = edit(device_id);
  if (!e) return out;
  const bool quic = link.quic != nullptr;
  e->watch_state.reset();
  e->watch_mode_sent = kWatchOff;
  e->epoch += 1;
  e->link = senders;
  if (!e->mux) e->mux = mux::Mux::create(clock_);
  e->mux->set_link(
      mux::MuxLink{senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
      e->epoch, e->epoch);
  Envelope resume;
  resume.body.set_resume(e->mux->resume_build());
  out.send.emplace_back(device_id, std::move(resume));
  e->connecting = false;
  e->status = 2;
  e->status_text.clear();
  e->path = link.route;
  e->rtt_ms = 0;
  e->answer_deadline.reset();
  e->last_heard_ms = now_ms();
  e->over_quic = quic;
  // Only a relay link of its own may be moved to another relay.
  if (link.relay && link.route == addrs::route::kRelay && !quic) {
    e->relay = link.relay;
  } else {
    e->relay.reset();
  }
  e->address = link.address;
  e->backoff = kFirstBackoff;
  e->next_attempt.reset();
  const auto& hello = link.hello;
  e->last_seen_ms = static_cast<std::int64_t>(now_ms());
  if (!hello.device_name.empty()) e->name = hello.device_name;
  if (!link.address.empty()) e->last_addr = link.address;
  if (!hello.platform.empty()) e->platform = hello.platform;
  if (!hello.edition.empty()) e->edition = hello.edition;
  if (!hello.app_version.empty()) e->app_version = hello.app_version;
  return out;
}

bool LinkTable::link_down(const std::string& device_id, std::uint64_t epoch) {
  LinkEntry* e = edit(device_id);
  if (!e || e->epoch != epoch) return false;
  e->link.reset();
  return true;
}

std::optional<LinkTable::GivenUp> LinkTable::give_up(const std::string& device_id) {
  LinkEntry* e = edit(device_id);
  if (!e) return std::nullopt;
  GivenUp was{e->link.has_value(), wanted(*e)};
  if (was.had_link) {
    e->link.reset();
    e->epoch += 1;  // what the old link still reports is stale
  }
  e->backoff = kLostBackoff;
  e->connecting = false;
  e->answer_deadline.reset();
  return was;
}

const LinkEntry* LinkTable::heard(const std::string& device_id, std::uint64_t epoch) {
  LinkEntry* e = edit(device_id);
  if (!e || e->epoch != epoch) return nullptr;
  e->last_heard_ms = now_ms();
  if (e->answer_deadline) e->answer_deadline = std::max(*e->answer_deadline, now() + 2s);
  return e;
}

bool LinkTable::round_trip(const std::string& device_id, std::uint64_t epoch, std::uint64_t sent_ms,
                           std::uint32_t rtt_ms) {
  LinkEntry* e = edit(device_id);
  if (!e || e->epoch != epoch) return false;
  e->last_heard_ms = now_ms();
  if (e->answer_deadline && sent_ms >= e->ping_sent_ms) e->answer_deadline.reset();
  const std::uint32_t old = e->rtt_ms;
  const std::uint32_t rtt = std::max<std::uint32_t>(rtt_ms, 1);
  e->rtt_ms = rtt;
  const std::uint32_t diff = rtt > old ? rtt - old : old - rtt;
  return old == 0 || (diff >= 10 && diff * 5 >= old);
}

bool LinkTable::route_changed(const std::string& device_id, std::uint64_t epoch,
                              const std::string& route) {
  LinkEntry* e = edit(device_id);
  if (!e || e->epoch != epoch || route == e->path) return false;
  e->path = route;
  return true;
}

LinksOut LinkTable::connect_failed(const msg::ConnectFailed& m, std::string& code) {
  LinksOut out;
  LinkEntry* e = edit(m.device_id);
  if (!e) return out;
  e->connecting = false;
  e->status_text = m.text;
  if (m.version_mismatch) {
    e->status = m.peer_protocol >= 4 ? 7 : 6;
  } else if (m.error_number == 3) {
    e->status = 3;
  } else if (m.error_number == 2) {
    e->status = 4;
  } else {
    e->status = 0;
  }
  for (std::size_t i = 0; i < e->queued_spawns.size(); ++i)
    out.events.emplace_back(event::SpawnResult{m.device_id, m.text, "unreachable"});
  e->queued_spawns.clear();
  if (e->watch_state) {
    e->watch_state.reset();
    out.events.emplace_back(event::SessionListEv{m.device_id, {}});
  }
  code = m.error_number == 3 ? "paused" : m.error_number == 2 ? "not_paired" : "unreachable";
  return out;
}

std::optional<Envelope> LinkTable::watch_mode_update(const std::string& device_id) {
  LinkEntry* e = edit(device_id);
  if (!e || !e->link || e->watch_mode_sent == watch_mode_) return std::nullopt;
  e->watch_mode_sent = watch_mode_;
  if (watch_mode_ == kWatchOff) e->watch_state.reset();
  Envelope env;
  env.body.set_watch_sessions({}).mode = watch_mode_;
  return env;
}

void LinkTable::presence_greeting(const std::vector<std::string>& online,
                                  std::map<std::string, std::string> asleep) {
  online_ = std::set<std::string>(online.begin(), online.end());
  asleep_ = std::move(asleep);
}

LinksOut LinkTable::presence_attempts() {
  LinksOut out;
  std::vector<std::string> start;
  for (auto& [id, e] : map_) {
    if (online_.count(id) && !e.link && !e.connecting && wanted(e)) start.push_back(id);
  }
  for (auto& id : start) out.add(connect_start(id));
  return out;
}

LinksOut LinkTable::presence(const std::string& device_id, bool online, std::string asleep) {
  LinksOut out;
  if (online) {
    asleep_.erase(device_id);
    online_.insert(device_id);
    LinkEntry* e = edit(device_id);
    if (e && !e->link && !e->connecting && wanted(*e)) {
      e->backoff = kFirstBackoff;
      out.add(connect_start(device_id));
    }
    return out;
  }
  online_.erase(device_id);
  p2p_addrs_.erase(device_id);
  if (!asleep.empty()) {
    asleep_[device_id] = std::move(asleep);
  } else {
    asleep_.erase(device_id);
  }
  out.publish = true;
  return out;
}

void LinkTable::peer_endpoint(const std::string& device_id, const std::string& endpoint,
                              const std::string& relay) {
  if (!endpoint.empty() && !relay.empty()) {
    p2p_addrs_[device_id] = endpoint + "|" + relay;
  } else {
    p2p_addrs_.erase(device_id);
  }
}

void LinkTable::presence_forget() {
  online_.clear();
  asleep_.clear();
  p2p_addrs_.clear();
}

std::string LinkTable::asleep(const std::string& device_id) const {
  const auto it = asleep_.find(device_id);
  return it == asleep_.end() ? std::string() : it->second;
}

void LinkTable::closing_hold(const std::string& device_id) {
  LinkEntry* e = edit(device_id);
  if (!e || !e->link) return;
  closing_.push_back({device_id, e->epoch, std::move(*e->link), now() + kUnpairDrain});
  e->link.reset();
}

void LinkTable::closing_step() {
  std::erase_if(closing_, [this](const ClosingLink& c) {
    if (c.link.main.is_closed()) return true;  // its tasks ended
    if (now() < c.until) return false;
    log::info(kTarget, "closing an unpaired computer's link", {{"device", c.device_id}});
    return true;
  });
}

void LinkTable::closing_release(const std::string& device_id) {
  std::erase_if(closing_, [&](const ClosingLink& c) { return c.device_id == device_id; });
}

bool LinkTable::closing_down(const std::string& device_id, std::uint64_t epoch) {
  const auto it = std::find_if(closing_.begin(), closing_.end(), [&](const ClosingLink& c) {
    return c.device_id == device_id && c.epoch == epoch;
  });
  if (it == closing_.end()) return false;
  closing_.erase(it);
  return true;
}

std::vector<server::LinkEntry> LinkTable::linked_peers() const {
  std::vector<server::LinkEntry> out;
  for (const auto& [id, e] : map_) {
    if (e.link && (e.path == addrs::route::kLan || e.path == addrs::route::kRelay ||
                   e.path == addrs::route::kDirect))
      out.push_back({id, e.path, e.rtt_ms});
  }
  return out;
}

std::vector<PeerStatus> LinkTable::statuses(const Features& features) const {
  std::vector<PeerStatus> out;
  out.reserve(map_.size());
  for (const auto& [id, e] : map_) {
    PeerStatus p;
    p.device_id = id;
    p.name = e.name;
    p.fingerprint = crypto::key_fingerprint_short(e.keys);
    p.path = e.path;
    p.address = e.address;
    p.third = e.status_text;
    p.features = features(id);
    if (!e.link) {
      p.presence = asleep(id);
    }
    p.platform = e.platform;
    p.edition = e.edition;
    p.manual_addrs = e.manual_addrs;
    p.app_version = e.app_version;
    if (e.watch_state) {
      p.watch_value = static_cast<std::uint32_t>(e.watch_state->sessions.size());
      p.watch_byte = 1;
    }
    p.paired_at_ms = e.paired_at_ms;
    p.last_seen_ms = e.last_seen_ms;
    p.kind = e.kind;
    p.rtt_ms = e.link ? e.rtt_ms : 0;
    p.status = e.status;
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [](const PeerStatus& a, const PeerStatus& b) {
    return a.paired_at_ms < b.paired_at_ms;
  });
  return out;
}

void LinkTable::set_nearby(std::vector<NearbyComputer> list) {
  nearby_ = std::move(list);
  for (auto& n : nearby_) {
    LinkEntry* e = edit(n.device_id);
    if (!e) continue;
    if (e->link && !(e->path == addrs::route::kLan && !e->over_quic)) {
      direct_cooldowns_.next_allowed.erase(n.device_id);
    } else if (!e->link && !e->connecting && e->next_attempt) {
      e->next_attempt = now();
    }
  }
}

}  // namespace tamba::core::client
