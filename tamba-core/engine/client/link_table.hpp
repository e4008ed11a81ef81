// The paired computers as the client keeps them, and their supervision:
// which computers are kept up, when attempts start and retry, pings that go
// unanswered, upgrades to better paths, network changes and the LAN sweep.
// Its steps return what is to be done (attempts to start, envelopes, links
// to give up, a sweep, the peer list to publish); the actor does it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/engine/client/ports.hpp"
#include "tamba-core/engine/client/sweep_schedule.hpp"
#include "tamba-core/engine/retry/schedules.hpp"
#include "tamba-core/net/mux/mux.hpp"

namespace tamba::core::client {

using namespace std::chrono_literals;
using Instant = rt::Clock::TimePoint;
using Duration = rt::Clock::Duration;

inline constexpr auto kTick = 250ms;
inline constexpr auto kFirstBackoff = 500ms;
inline constexpr auto kLostBackoff = 300ms;
inline constexpr auto kMaxBackoff = 10s;
inline constexpr auto kQuietFloor = 60s;
inline constexpr auto kQuietMax = 300s;
inline constexpr auto kOfflineWait = 300s;
inline constexpr std::uint64_t kRecheckSilentMs = 15'000;
// How long an unpaired computer's link is held open for its queue to go out.
inline constexpr auto kUnpairDrain = 2s;

// Watch modes the user interface sets. Any other non-zero mode is passed on
// to the computers unchanged and only keeps the paired computers wanted.
inline constexpr std::uint32_t kWatchOff = 0;
inline constexpr std::uint32_t kWatchAllComputers = 2;  // also asks for links to all of them

// The record of one paired computer.
struct LinkEntry {
  std::string device_id;
  std::string name;
  std::string last_addr;
  crypto::PeerKeys keys;
  std::int64_t paired_at_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::uint32_t kind = 1;
  std::string path;
  std::string address;
  std::string platform, edition, app_version;
  std::vector<std::string> manual_addrs;
  std::optional<pace::LinkSenders> link;
  std::uint64_t epoch = 0;
  bool over_quic = false;
  std::uint8_t status = 0;
  std::string status_text;
  bool connecting = false;
  std::weak_ptr<void> attempt;  // the running connect attempt, shared with its task
  bool spawn_options_wanted = false;
  std::uint64_t last_heard_ms = 0;
  std::uint64_t ping_sent_ms = 0;
  std::optional<Instant> answer_deadline;
  std::uint32_t rtt_ms = 0;
  Duration backoff = kFirstBackoff;
  std::optional<Instant> next_attempt;
  std::uint32_t watch_mode_sent = kWatchOff;
  std::optional<proto::v1::SessionList> watch_state;
  std::vector<proto::v1::Spawn> queued_spawns;
  std::optional<RelayRecord> relay;
  std::shared_ptr<mux::Mux> mux;  // the requesters' streams, kept from link to link
};

// A link given up by unpairing. Closing it at once could cut off what was
// just queued on it (the Unpair); it is held until its tasks end (the
// computer hung up after reading) or the limit passes.
struct ClosingLink {
  std::string device_id;
  std::uint64_t epoch = 0;
  pace::LinkSenders link;
  Instant until;
};

// What a step of the table wants done, in this order: envelopes sent,
// links given up (the other owners hear of each), attempts started, events
// told, a sweep started, the peer list published.
struct LinksOut {
  std::vector<std::pair<std::string, Envelope>> send;  // device id, envelope
  std::vector<std::string> lost;
  std::vector<ConnectJob> connects;
  std::vector<ConnectJob> direct_attempts;
  std::vector<ConnectJob> p2p_attempts;
  std::vector<ClientEvent> events;  // in order
  bool sweep = false;
  bool publish = false;

  void add(LinksOut other);
};

// What the table is told of its device.
struct LinkSettings {
  bool desktop = false;  // beside a local daemon: the hub makes the links
  std::uint32_t network_class = 2;
  std::string device_name;
  std::uint32_t device_kind = 2;
  std::function<bool()> endpoint_ready;  // the QUIC endpoint can dial; none: never
};

// A paired computer as the store keeps it.
struct StoredComputer {
  store::PeerRow row;
  std::string platform, edition, app_version;
  std::vector<std::string> manual_addrs;
};

class LinkTable {
 public:
  using Map = std::map<std::string, LinkEntry>;
  // What the table asks of the other owners, never changing them: whether
  // sessions or requests need the computer, and whether it is being woken.
  struct Asks {
    std::function<bool(const std::string& device_id)> busy;
    std::function<bool(const std::string& device_id)> waking;
  };

  LinkTable(LinkSettings settings, rt::Clock& clock, rt::Random& random, Asks asks);

  // The entries as the other owners read them; only the table's steps
  // change them.
  const Map& entries() const { return map_; }
  const LinkEntry* entry(const std::string& id) const;
  std::size_t size() const { return map_.size(); }
  bool has(const std::string& id) const { return map_.count(id) != 0; }
  bool linked(const std::string& id) const;
  std::vector<std::string> ids() const;

  // The computers of the store: new entries made, known ones refreshed.
  void stored(const StoredComputer& c);
  // The daemon's record of a computer (the desktop); `local` for the
  // computer the daemon runs on. A new entry's old held link goes.
  void hub_computer(const proto::v1::PeerInfo& info, bool local, std::uint8_t status);
  // The hub's link for a computer without one: its new epoch.
  std::optional<std::uint64_t> hub_link(const std::string& device_id,
                                        const pace::LinkSenders& senders);
  // The hub went: every link with it. The computers that had an entry.
  std::vector<std::string> hub_lost();
  // The computer is gone: its entry, upgrade waits and endpoint.
  void remove(const std::string& device_id);
  // The device id names a computer again (paired anew): its old entry and
  // held link go, so that their reports cannot be taken for the new one's.
  void renew(const std::string& device_id);
  // Queues the envelope on the computer's link; false without one.
  bool send(const std::string& device_id, Envelope env);
  void rename(const std::string& device_id, std::string name);
  // True when it changed.
  bool app_version_set(const std::string& device_id, const std::string& version);
  // The status shown, and its text when given.
  void status_set(const std::string& device_id, std::uint8_t status,
                  std::optional<std::string> text = std::nullopt);
  // The computer cannot be reached until it is paired here (`text` says why).
  void not_paired(const std::string& device_id, std::string text);
  void watch_state_set(const std::string& device_id, std::optional<proto::v1::SessionList> list);
  // What a new link gets of the table: the queued spawns, the spawn
  // options asked for, the watch mode.
  LinksOut handover(const std::string& device_id);
  // A spawn, or the spawn options, for a computer without a link: kept for
  // its next link, which is dialled now.
  LinksOut spawn_queue(const std::string& device_id, proto::v1::Spawn spawn);
  LinksOut spawn_options_want(const std::string& device_id);
  // An attempt now, the next retries from `backoff`.
  LinksOut connect_with(const std::string& device_id, Duration backoff);
  // The user interface's watch mode: told to the linked computers, and the
  // others dialled when it asks for links.
  LinksOut watch_mode_set(std::uint32_t mode);
  // The user's addresses for the computer: a better path is tried soon.
  LinksOut manual_addrs_set(const std::string& device_id, std::vector<std::string> addrs);

  bool in_use(const LinkEntry& e) const;
  bool wanted(const LinkEntry& e) const;
  // Not worth trying now: the rendezvous service is up and says the
  // computer is away, and nothing nearby says otherwise.
  bool quiet(const LinkEntry& e) const;
  std::vector<std::string> direct_candidates(const LinkEntry& e) const;
  ConnectJob job_for(const LinkEntry& e) const;

  LinksOut connect_start(const std::string& device_id);
  void schedule_retry(const std::string& device_id);
  // One tick: links whose ping went unanswered, attempts that are due.
  LinksOut tick();
  LinksOut recheck();
  LinksOut network_changed();
  void set_network(bool online);
  LinksOut direct_upgrades();
  LinksOut p2p_upgrades();
  void lan_sweep_soon(bool reset) { sweep_.soon(clock_.now(), reset); }
  // `lan_usable` is asked only when a sweep would start.
  LinksOut lan_sweep_step(const std::function<bool()>& lan_usable);
  LinksOut lan_sweep_done(std::vector<std::string> answered);
  // Link events. A new link is taken only when it is better than the one
  // there (a relay pick's may move a relay link).
  bool link_wanted(const std::string& device_id, const NewLink& link);
  // The entry takes a new link of its own epoch and what the computer's
  // greeting says; the link's first envelope is the Resume.
  LinksOut link_up(const std::string& device_id, const NewLink& link,
                   const pace::LinkSenders& senders);
  // The link of `epoch` went down; false for another link's news.
  bool link_down(const std::string& device_id, std::uint64_t epoch);
  // The device gives the computer's link up (silent, unanswered, a new
  // network): the next attempt comes soon. What it had; none for an
  // unknown computer.
  struct GivenUp {
    bool had_link = false;
    bool wanted = false;  // before: an attempt is to start at once
  };
  std::optional<GivenUp> give_up(const std::string& device_id);
  // The computer answered on the link of `epoch`: the entry, or none for
  // another link's news.
  const LinkEntry* heard(const std::string& device_id, std::uint64_t epoch);
  // A measured round trip; true when it changed enough to be shown.
  bool round_trip(const std::string& device_id, std::uint64_t epoch, std::uint64_t sent_ms,
                  std::uint32_t rtt_ms);
  // A QUIC link's path changed; true when it did for the current link.
  bool route_changed(const std::string& device_id, std::uint64_t epoch, const std::string& route);
  // An attempt failed: the computer's state and text, its queued spawns and
  // watched list answered. `code` is the requests' error code for it (empty
  // for an unknown computer); the retry is scheduled once they are answered.
  LinksOut connect_failed(const msg::ConnectFailed& m, std::string& code);

  // The watch mode the computer has not been told yet.
  std::optional<Envelope> watch_mode_update(const std::string& device_id);
  // Presence at the rendezvous service. The greeting names who is online
  // and who asleep (why, by device id).
  void presence_greeting(const std::vector<std::string>& online,
                         std::map<std::string, std::string> asleep);
  // Attempts for the online computers that are wanted and unlinked.
  LinksOut presence_attempts();
  // One computer came online, or went away (`asleep`: why, or empty).
  LinksOut presence(const std::string& device_id, bool online, std::string asleep);
  // Where the computer can be dialled directly through the service; an
  // empty half forgets it.
  void peer_endpoint(const std::string& device_id, const std::string& endpoint,
                     const std::string& relay);
  // The control connection went: what it told of endpoints no longer holds.
  void endpoints_forget() { p2p_addrs_.clear(); }
  // Another service, or none: everything it told goes.
  void presence_forget();
  bool online(const std::string& device_id) const { return online_.count(device_id) != 0; }
  // Why the service says the computer sleeps; empty when it does not.
  std::string asleep(const std::string& device_id) const;
  const std::map<std::string, std::string>& p2p_addrs() const { return p2p_addrs_; }

  // Unpairing: the computer's link, if any, is held for its queue to go out.
  void closing_hold(const std::string& device_id);
  // Drops the held links whose tasks ended or whose time is up.
  void closing_step();
  // The device id names a computer again: its old link goes, so that the
  // old link's reports cannot be taken for the new one's.
  void closing_release(const std::string& device_id);
  // A held link went down; false when `epoch` is no held link's.
  bool closing_down(const std::string& device_id, std::uint64_t epoch);
  std::size_t closing_count() const { return closing_.size(); }

  // The computers as the peer list shows them, oldest pairing first;
  // `features` gives what each computer said it offers.
  using Features = std::function<const std::vector<std::string>&(const std::string& device_id)>;
  std::vector<PeerStatus> statuses(const Features& features) const;
  // Every computer with a live link over the local network, a direct
  // address or a relay: device id, route and round trip in ms.
  std::vector<server::LinkEntry> linked_peers() const;

  const SweepSchedule& sweep() const { return sweep_; }
  void set_device_name(std::string name) { settings_.device_name = std::move(name); }

  // What the device knows around the links, kept here for the decisions.
  std::uint32_t watch_mode() const { return watch_mode_; }
  bool offline() const { return offline_; }
  // The rendezvous service's control connection is up.
  void set_server_connected(bool up) { server_connected_ = up; }
  // A rendezvous client exists.
  void set_relay(bool relay) { relay_ = relay; }
  const std::vector<NearbyComputer>& nearby() const { return nearby_; }
  // Computers seen nearby: a better path may be tried at once.
  void set_nearby(std::vector<NearbyComputer> list);

 private:
  friend struct LinkTableSeam;  // the table's tests set up entries and waits
  LinkEntry* edit(const std::string& id);
  Instant now() const { return clock_.now(); }
  std::uint64_t now_ms() const { return clock_.now_ms(); }
  Duration jitter(Duration d);
  bool lan_sweep_target(const LinkEntry& e) const;

  LinkSettings settings_;
  rt::Clock& clock_;
  rt::Random& random_;
  Asks asks_;
  Map map_;
  SweepSchedule sweep_;
  std::uint32_t watch_mode_ = kWatchOff;
  bool offline_ = false;
  bool server_connected_ = false;
  bool relay_ = false;
  std::vector<NearbyComputer> nearby_;
  std::set<std::string> online_;                  // online at the service
  std::map<std::string, std::string> asleep_;     // why, by device id
  std::map<std::string, std::string> p2p_addrs_;  // "endpoint|relay" by device id
  std::vector<ClosingLink> closing_;
  retry::ReconnectGate direct_cooldowns_;
  retry::UpgradeSchedule p2p_backoff_;
};

}  // namespace tamba::core::client
