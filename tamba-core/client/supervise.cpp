// Connection supervision: which computers are kept up, when attempts start
// and retry, pings that go unanswered, upgrades to better paths and the LAN
// sweep schedule. Making connections is the phone's business; beside a
// local daemon the hub owns them and those steps do nothing.
#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "tamba-core/client/actor.hpp"
#include "tamba-core/log/log.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";

// "host:port" or "[v6]:port" that names an IP address and a port.
bool is_socket_addr(std::string_view text) {
  if (text.empty()) return false;
  std::string_view host, port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  if (ec || port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 0 && n < 65536;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

bool ClientActor::in_use(const LinkEntry& e) const {
  return sessions_.on_device(e.device_id) || remote_.has_work(e.device_id) ||
         !e.queued_spawns.empty() || e.spawn_options_wanted || wake_.attempting(e.device_id);
}

bool ClientActor::wanted(const LinkEntry& e) const { return in_use(e) || watch_mode_ != 0; }

bool ClientActor::quiet(const LinkEntry& e) const {
  if (!server_status_.connected || online_.count(e.device_id) || wake_.attempting(e.device_id)) {
    return false;
  }
  return std::none_of(nearby_.begin(), nearby_.end(),
                      [&](const NearbyComputer& n) { return n.device_id == e.device_id; });
}

std::vector<std::string> ClientActor::direct_candidates(const LinkEntry& e) const {
  std::vector<std::string> out;
  auto add = [&](std::string a) {
    if (is_socket_addr(a) && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(std::move(a));
  };
  for (auto& n : nearby_) {
    if (n.device_id != e.device_id) continue;
    for (auto& a : n.addrs) add(trim(a));
  }
  for (auto& a : e.manual_addrs) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  std::string_view rest = e.last_addr;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    add(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

ConnectJob ClientActor::job_for(const LinkEntry& e) const {
  ConnectJob j;
  j.device_id = e.device_id;
  j.name = e.name;
  j.keys = e.keys;
  j.kind = e.kind;
  j.paired_at_ms = e.paired_at_ms;
  j.last_seen_ms = e.last_seen_ms;
  j.candidates = direct_candidates(e);
  const bool endpoint = cfg_.ports.endpoint_ready && cfg_.ports.endpoint_ready();
  if (auto it = p2p_addrs_.find(e.device_id); endpoint && it != p2p_addrs_.end())
    j.p2p_addr = it->second;
  j.relay = relay_ != nullptr;
  j.own_name = cfg_.device_name;
  j.own_kind = cfg_.device_kind;
  j.network_class = cfg_.network_class;
  return j;
}

void ClientActor::connect_start(const std::string& device_id) {
  if (cfg_.desktop) return;
  LinkEntry* e = entry(device_id);
  if (!e || e->link || e->connecting) return;
  if (!e->attempt.expired()) {
    // The link-lost rule cleared `connecting`, but the attempt it started
    // still runs: its outcome stands for this one, so that a burst of
    // network changes makes one attempt and not one per change. The next
    // tick looks again, for an attempt that ends without a report.
    e->next_attempt = now();
    return;
  }
  ConnectJob job = job_for(*e);
  job.attempt = std::make_shared<char>(0);
  e->attempt = job.attempt;
  if (job.p2p_addr) convo_session_by_id(p2p_backoff_, device_id, *cfg_.clock);
  log::info(
      kTarget, "connecting",
      {{"device", device_id},
       {"lan", job.candidates.size() - std::min(job.candidates.size(), e->manual_addrs.size())},
       {"manual", e->manual_addrs.size()},
       {"p2p", job.p2p_addr.has_value()},
       {"relay", job.relay}});
  e->connecting = true;
  if (!quiet(*e) || e->status != 0) e->status = 1;
  if (cfg_.ports.connect) cfg_.ports.connect(std::move(job), me());
  peer_list_publish();
}

void ClientActor::schedule_retry(const std::string& device_id) {
  LinkEntry* e = entry(device_id);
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

void ClientActor::direct_upgrades() {
  std::vector<ConnectJob> jobs;
  for (auto& [id, e] : links_) {
    if (!e.link || (e.path == "lan" && !e.over_quic)) continue;
    if (e.path == "direct" && !e.over_quic) continue;
    ConnectJob job = job_for(e);
    if (job.candidates.empty()) continue;
    if (!convo_newer_than(direct_cooldowns_, id, now())) continue;
    jobs.push_back(std::move(job));
  }
  for (auto& j : jobs) {
    if (cfg_.ports.direct_attempt) cfg_.ports.direct_attempt(std::move(j), me());
  }
}

void ClientActor::p2p_upgrades() {
  if (!cfg_.ports.endpoint_ready || !cfg_.ports.endpoint_ready()) return;
  for (auto& [id, e] : links_) {
    if (!e.link || e.path != "relay" || e.over_quic || !p2p_addrs_.count(id)) continue;
    if (!convo_seen_at_least(p2p_backoff_, id, now())) continue;
    convo_session_by_id(p2p_backoff_, id, *cfg_.clock);
    if (cfg_.ports.p2p_attempt) cfg_.ports.p2p_attempt(job_for(e), me());
  }
}

void ClientActor::recheck() {
  if (cfg_.desktop) return;  // the hub owns the daemon's links
  if (relay_) {
    relay_->wake();
    const std::uint64_t quiet_ms = now_ms() - std::min(now_ms(), relay_->last_heard_ms());
    if (!(quiet_ms <= kServerQuietMs && server_status_.connected)) {
      log::info(kTarget, "recheck: connecting to the relay server again",
                {{"connected", server_status_.connected},
                 {"quiet_ms", std::min<std::uint64_t>(quiet_ms, 2'147'483'647)}});
      relay_->reconnect();
    }
  }
  direct_cooldowns_.next_allowed.clear();
  lan_sweep_soon(false);
  std::vector<std::string> silent;
  for (auto& [id, e] : links_) {
    if (e.link) {
      if (now_ms() - std::min(now_ms(), e.last_heard_ms) > kRecheckSilentMs) {
        silent.push_back(id);
      } else if (!e.answer_deadline) {
        Envelope env;
        env.body.set_ping({}).nonce = now_ms();
        send_to_peer(id, std::move(env));
        e.ping_sent_ms = now_ms();
        e.answer_deadline = now() + 2s + std::chrono::milliseconds(2 * e.rtt_ms);
      }
    } else if (wanted(e) && !e.connecting) {
      e.backoff = kLostBackoff;
      e.next_attempt = now();
    }
  }
  for (auto& id : silent) {
    log::info(kTarget, "the link has been silent: connecting again", {{"device", id}});
    link_lost(id);
  }
}

void ClientActor::network_changed() {
  if (cfg_.desktop) {
    sessions_.reattach_now(now());
    sessions_tick();
    return;
  }
  if (relay_) relay_->wake();
  lan_sweep_soon(true);
  if (cfg_.ports.endpoint_network_changed) cfg_.ports.endpoint_network_changed();
  direct_cooldowns_.next_allowed.clear();
  p2p_backoff_.entries.clear();
  std::vector<std::string> lost;
  for (auto& [id, e] : links_) {
    if (e.link && e.over_quic) {
      Envelope env;
      env.body.set_ping({}).nonce = now_ms();
      send_to_peer(id, std::move(env));
      e.ping_sent_ms = now_ms();
      e.answer_deadline = now() + 8s;
    } else {
      lost.push_back(id);
    }
  }
  for (auto& id : lost) link_lost(id);
}

void ClientActor::set_network(bool online) {
  const bool was_offline = offline_;
  offline_ = !online;
  if (relay_) relay_->set_offline(offline_);
  if (was_offline && online) {
    if (relay_ && !server_status_.connected) relay_->reconnect();
    for (auto& [id, e] : links_) {
      if (!e.link && e.next_attempt) {
        e.backoff = kLostBackoff;
        e.next_attempt = now();
      }
    }
  }
}

void ClientActor::lan_sweep_soon(bool reset) { sweep_.soon(now(), reset); }

bool ClientActor::lan_sweep_target(const LinkEntry& e) const {
  const bool near = std::any_of(nearby_.begin(), nearby_.end(), [&](const NearbyComputer& n) {
    return n.device_id == e.device_id;
  });
  return e.path != "lan" && !near && (watch_mode_ == 2 || in_use(e));
}

void ClientActor::lan_sweep_step() {
  if (cfg_.network_class < 2 || !sweep_.due(now())) return;
  if (std::none_of(links_.begin(), links_.end(),
                   [&](const auto& kv) { return lan_sweep_target(kv.second); })) {
    sweep_.no_targets(now());
    return;
  }
  if (!cfg_.ports.lan_usable || !cfg_.ports.lan_usable()) {
    sweep_.no_interface(now());
    return;
  }
  sweep_.started();
  if (cfg_.ports.lan_sweep) cfg_.ports.lan_sweep(me());
}

void ClientActor::lan_sweep_done(std::vector<std::string> answered) {
  if (!sweep_.done(now(), std::move(answered))) return;
  log::info(kTarget, "found on this device's networks", {{"count", sweep_.last().size()}});
  std::vector<std::string> start;
  for (auto& [id, e] : links_) {
    if (!lan_sweep_target(e)) continue;
    direct_cooldowns_.next_allowed.erase(id);
    if (!e.link && !e.connecting) {
      e.backoff = kFirstBackoff;
      start.push_back(id);
    }
  }
  for (auto& id : start) connect_start(id);
}

void ClientActor::watch_mode_send(const std::string& device_id) {
  LinkEntry* e = entry(device_id);
  if (!e || !e->link || e->watch_mode_sent == watch_mode_) return;
  e->watch_mode_sent = watch_mode_;
  if (watch_mode_ == 0) e->watch_state.reset();
  Envelope env;
  env.body.set_watch_sessions({}).mode = watch_mode_;
  send_to_peer(device_id, std::move(env));
}

void ClientActor::manual_addrs_set(const std::string& device_id, std::vector<std::string> addrs) {
  if (cfg_.desktop) {
    LinkEntry* e = entry(device_id);
    if (!e || e->path == "local" || !cfg_.ports.hub) return;
    hub::HubRequest req;
    req.device_id = device_id;
    auto& spa = req.envelope.body.set_set_peer_addrs({});
    spa.device_id = device_id;
    spa.addrs = addrs;
    if (cfg_.ports.hub->try_send(std::move(req)) != rt::TrySend::sent) {
      log::warn(kTarget, "tambad: addresses not sent", {{"device", device_id}});
      return;
    }
    e->manual_addrs = std::move(addrs);
    peer_list_publish();
    return;
  }
  auto stored = store_set_peer_manual_addrs(store_, device_id, addrs);
  LinkEntry* e = entry(device_id);
  if (stored && e) {
    e->manual_addrs = *stored;
    if (e->link && !(e->path == "lan" && !e->over_quic)) {
      direct_cooldowns_.next_allowed.erase(device_id);
    } else if (!e->link && !e->connecting) {
      e->backoff = kFirstBackoff;
      connect_start(device_id);
    }
  }
  peer_list_publish();
}

}  // namespace tamba::core::client
