#include "tamba-core/net/p2p/quic/endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "tamba-core/net/p2p/quic/conn.hpp"
#include "tamba-core/net/p2p/quic/relay.hpp"
#include "tamba-core/net/p2p/quic/udp.hpp"
#include "tamba-core/runtime/rt/cloexec.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::p2p::quic {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::size_t kMaxBuffered = 8u << 20;  // unacknowledged bytes a writer may have queued
// Unsent bytes a writer may run ahead of the packets: kept small so the
// bytes are still in the cache when they are copied into packets, yet
// above what one flush sends, so a flush always finds enough.
constexpr std::size_t kMaxAhead = 1u << 20;
constexpr auto kDrainLimit = std::chrono::seconds(3);
constexpr Nanos kLinger = 3'000'000'000ULL;
constexpr int kRecvRounds = 8;  // receive calls per wake of a socket's loop

Nanos now_ns() {
  return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                rt::Clock::Steady::now().time_since_epoch())
                                .count());
}

constexpr auto kRelayDrain = std::chrono::milliseconds(200);
constexpr Nanos kProbeRetry = 20'000'000ULL;

// Relay paths are given synthetic addresses in 240.0.0.0/4, which no real
// packet comes from, so ngtcp2 sees each as a path of its own; relay
// packets arrive on a local label of their own, since a client can only
// migrate to a path whose local address differs.
const Udp kRelayLabel(asio::ip::make_address_v4(0xf0000001u), 1);
bool is_synthetic(const Udp& u) {
  return u.address().is_v4() && (u.address().to_v4().to_uint() >> 28) == 0xf;
}

class UdpEndpoint;

// One bound address: its socket, its outgoing batch and its receive loop.
struct Socket {
  explicit Socket(const rt::Executor& ex) : sock(ex) {}
  udp::socket sock;
  UdpBatch batch{-1};
  udp::endpoint local;
  rt::JoinHandle<void> recv_task;
};

// One connection's protocol state and the watch its waiters sleep on.
struct Entry {
  std::unique_ptr<Conn> core;
  rt::WatchSender<std::uint64_t> events{0};
  rt::WatchSender<std::vector<PathInfo>> paths{std::vector<PathInfo>{}};
  std::uint64_t version = 0;
  Nanos closed_at = 0;    // its ids stay a while, so late packets find it
  std::string relay_url;  // the relay it began on, if any
  bool dialed = false;
  Nanos probe_at = 0;  // when direct probing may begin
  std::size_t next_candidate = 0;
  bool moved = false;
  std::optional<Udp> last_remote;
  // Writers sleep on a watch of their own, woken only once a stream has
  // room again, not by every acknowledgement.
  rt::WatchSender<std::uint64_t> writable{0};
  std::uint64_t writable_version = 0;
  bool writer_parked = false;
  std::uint64_t events_seen = 0;  // the connection's event count at the last wake

  // Wakes every waiter.
  void bump() {
    events_seen = core->events();
    events.send(++version);
    writer_parked = false;
    writable.send(++writable_version);
  }
  // Wakes the waiters something happened for: readers, acceptors and
  // handshake waiters when the connection saw an event, writers when the
  // stream they wait on has room.
  void notify() {
    if (core->events() != events_seen) {
      events_seen = core->events();
      events.send(++version);
    }
    if (writer_parked &&
        (core->closed() || std::any_of(core->streams.begin(), core->streams.end(),
                                       [](const auto& s) { return has_room(s.second.out); }))) {
      writer_parked = false;
      writable.send(++writable_version);
    }
  }
  static bool has_room(const OutQueue& out) {
    return out.unacked() < kMaxBuffered && out.unsent_len() < kMaxAhead;
  }
};

class UdpEndpoint final : public Endpoint, public std::enable_shared_from_this<UdpEndpoint> {
 public:
  UdpEndpoint(rt::Executor ex, std::shared_ptr<TlsIdentity> tls, const EndpointConfig& config)
      : ex_(std::move(ex)),
        tls_(std::move(tls)),
        hooks_(config.hooks),
        key_(config.secret_key),
        pins_(config.pins),
        proxy_(config.relay_proxy) {}

  // One socket per address, each on a port of its own; an empty list is the
  // default binding, IPv4 on all interfaces.
  tamba::Result<void> open(const std::vector<LocalBindAddr>& bind) {
    std::vector<udp::endpoint> at;
    if (bind.empty()) at.emplace_back(asio::ip::address_v4::any(), 0);
    for (const auto& b : bind) at.emplace_back(b.addr.address(), 0);
    for (const auto& a : at) {
      auto s = std::make_unique<Socket>(ex_);
      boost::system::error_code ec;
      rt::open_cloexec(s->sock, a.protocol(), ec);
      if (!ec) s->sock.bind(a, ec);
      if (!ec) s->sock.non_blocking(true, ec);
      if (!ec) s->local = s->sock.local_endpoint(ec);
      if (ec) {
        auto error = tamba::Error("UDP bind " + a.address().to_string() + ": " + ec.message());
        for (auto& o : socks_) o->sock.close(ec);
        socks_.clear();
        return error;
      }
      const int fd = s->sock.native_handle();
      int size = 8 << 20;
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      udp_enable_gro(fd);
      s->batch = UdpBatch(fd);
      socks_.push_back(std::move(s));
    }
    own_.emplace(own_list());
    return {};
  }

  void start() {
    for (auto& s : socks_) s->recv_task = rt::spawn(ex_, recv_loop(shared_from_this(), s.get()));
    timer_task_ = rt::spawn(ex_, timer_loop(shared_from_this()));
    if (!relays_.empty()) home_task_ = rt::spawn(ex_, home_loop(shared_from_this()));
  }

  EndpointId id() const override { return tls_->id(); }

  rt::Task<> close() override {
    auto self = shared_from_this();
    const auto until = rt::Clock::Steady::now() + kDrainLimit;
    auto wake = kick_.subscribe();
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      accept_ev_.send(++accept_version_);
    }
    // Drain: wait until every stream's bytes are acknowledged.
    for (;;) {
      bool busy = false;
      {
        std::lock_guard lk(mu_);
        for (auto& e : entries_)
          for (auto& [sid, s] : e->core->streams)
            if (!e->core->closed() && s.out.unacked() > 0) busy = true;
      }
      if (!busy || rt::Clock::Steady::now() >= until) break;
      rt::Deadline d(rt::system_clock(),
                     std::min(until, rt::Clock::Steady::now() + std::chrono::milliseconds(20)));
      if (co_await rt::select(d, wake) == 1) (void)co_await wake.changed();
    }
    {
      std::lock_guard lk(mu_);
      const auto now = now_ns();
      for (auto& e : entries_) {
        e->core->close(now, sink());
        e->bump();
      }
      send_batches();
      own_.reset();
    }
    home_task_.abort();
    // The last packets (closes among them) leave through the relays first.
    const auto relay_until = rt::Clock::Steady::now() + kRelayDrain;
    for (auto& [l, task] : link_tasks_) {
      while (l->state().get() == RelayLink::State::up && !l->idle() &&
             rt::Clock::Steady::now() < relay_until)
        co_await rt::system_clock().sleep_for(std::chrono::milliseconds(2));
      if (l->close()) task.abort();
    }
    for (auto& [l, task] : link_tasks_) {
      try {
        co_await task.join();
      } catch (const boost::system::system_error&) {
      }
    }
    for (auto& s : socks_) s->recv_task.abort();
    timer_task_.abort();
    // They hold the endpoint: wait until they have let go of it.
    std::vector<rt::JoinHandle<void>*> tasks{&timer_task_, &home_task_};
    for (auto& s : socks_) tasks.push_back(&s->recv_task);
    for (auto* t : tasks) {
      try {
        co_await t->join();
      } catch (const std::exception&) {  // aborted, or never started
      }
    }
    boost::system::error_code ec;
    for (auto& s : socks_) s->sock.close(ec);
  }

  void insert_relay(RelayConfig relay) override {
    std::lock_guard lk(mu_);
    auto it =
        std::find_if(relays_.begin(), relays_.end(), [&](auto& r) { return r.url == relay.url; });
    if (it != relays_.end())
      *it = std::move(relay);
    else
      relays_.push_back(std::move(relay));
  }

  rt::WatchReceiver<std::vector<OwnAddr>> addrs() const override {
    std::lock_guard lk(mu_);
    if (own_) return own_->subscribe();
    rt::WatchSender<std::vector<OwnAddr>> gone(std::vector<OwnAddr>{});
    return gone.subscribe();
  }

  rt::Task<std::unique_ptr<Incoming>> accept() override;
  rt::Task<tamba::Result<std::shared_ptr<Connection>>> connect(PeerAddr peer,
                                                               std::string alpn) override;

  void network_changed() override {
    std::lock_guard lk(mu_);
    // The sockets keep their addresses: a new probe is all it takes. Links still on
    // a relay offer their candidates again and try the peer's from the start.
    for (auto& e : entries_) {
      if (probing(*e) && e->core->probe() != Conn::Probe::pending) {
        e->next_candidate = 0;
        if (auto l = links_.find(e->relay_url); l != links_.end() && !hooks_.relay_only)
          l->second->send(relay_candidates_frame(e->core->remote_id(), true, own_candidates()));
      }
      e->bump();
    }
    kick();
  }

  std::vector<udp::endpoint> local_endpoints() const override {
    std::vector<udp::endpoint> out;
    for (const auto& s : socks_) out.push_back(s->local);
    return out;
  }

  // ---- used by connections and streams ----
  std::mutex& mu() { return mu_; }
  PacketSink sink() {
    return [this](const udp::endpoint& local, const udp::endpoint& to,
                  std::span<const std::uint8_t> pkt) {
      if (!is_synthetic(to)) {
        if (auto* s = socket_for(local, to)) s->batch.add(to, pkt);
        return;
      }
      if (auto v = via_.find(to); v != via_.end())
        v->second.link->send(relay_datagram_frame(v->second.peer, pkt));
    };
  }
  // The socket a direct path leaves from: the one on the path's local
  // address, else the first of the remote's family.
  Socket* socket_for(const udp::endpoint& local, const udp::endpoint& to) const {
    for (const auto& s : socks_)
      if (s->local == local && local.address().is_v4() == to.address().is_v4()) return s.get();
    return socket_of(to.address());
  }
  Socket* socket_of(const asio::ip::address& family) const {
    for (const auto& s : socks_)
      if (s->local.address().is_v4() == family.is_v4()) return s.get();
    return nullptr;
  }
  void send_batches() {
    for (auto& s : socks_) s->batch.send();
  }
  // Under the lock: send what the connection has, register new ids.
  void flush(Entry& e) {
    e.core->flush(now_ns(), sink());
    send_batches();
    adopt_cids(e);
    update_paths(e);
    e.notify();
    kick_for(e);
  }
  void kick() { kick_.send(++kick_version_); }
  // Wakes the timer only when it must act sooner than it planned: a
  // connection's timer moved before the planned wake, a dialed link may
  // start probing, a closed one must be reaped, or close waits for acks.
  void kick_for(const Entry& e) {
    if (closing_ || e.core->expiry() < timer_at_ || probing(e) ||
        (e.core->closed() && !e.closed_at))
      kick();
  }

  void set_relays(std::vector<RelayConfig> r) { relays_ = std::move(r); }

  // The link to a relay, opened on first use.
  std::shared_ptr<RelayLink> link_to(const std::string& url) {
    if (auto it = links_.find(url); it != links_.end()) {
      if (it->second->state().get() != RelayLink::State::gone) return it->second;
    }
    RelayParams params{RelayConfig{url, std::nullopt, std::nullopt}, key_, tls_->id(), pins_,
                       proxy_};
    for (const auto& r : relays_)
      if (r.url == url) params.relay = r;
    auto link = std::make_shared<RelayLink>(std::move(params));
    links_[url] = link;
    std::weak_ptr<UdpEndpoint> weak = shared_from_this();
    RelayLink* raw = link.get();
    RelayEvents ev;
    ev.datagram = [weak, raw](const EndpointId& from, std::span<const std::uint8_t> pkt) {
      if (auto self = weak.lock()) self->from_relay(raw, from, pkt);
    };
    ev.candidates = [weak, raw](const EndpointId& from, bool answer, std::vector<Udp> addrs) {
      if (auto self = weak.lock()) self->candidates_from(raw, from, answer, std::move(addrs));
    };
    link_tasks_.emplace_back(link, rt::spawn(ex_, RelayLink::run(link, std::move(ev))));
    return link;
  }

  // The synthetic remote address of a peer behind a relay.
  Udp via(const std::shared_ptr<RelayLink>& link, const EndpointId& peer) {
    auto key = std::make_pair(link->url(), peer);
    if (auto it = synth_.find(key); it != synth_.end()) {
      via_[it->second].link = link;  // a reopened link replaces the old one
      return it->second;
    }
    const std::uint32_t n = next_synth_++;
    Udp u(asio::ip::make_address_v4(0xf0010000u + n / 60000),
          static_cast<std::uint16_t>(1 + n % 60000));
    synth_[key] = u;
    via_[u] = Via{link, peer};
    return u;
  }

  std::vector<Udp> own_candidates() const {
    std::vector<Udp> out;
    for (const auto& s : socks_) {
      const auto port = s->local.port();
      const bool v4 = s->local.address().is_v4();
      if (hooks_.loopback_candidates) {
        out.emplace_back(v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                            : asio::ip::address(asio::ip::address_v6::loopback()),
                         port);
        continue;
      }
      if (!s->local.address().is_unspecified()) {
        out.push_back(s->local);
      } else if (ifaddrs* list = nullptr; getifaddrs(&list) == 0) {
        for (auto* i = list; i; i = i->ifa_next) {
          if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
          if (v4 && i->ifa_addr->sa_family == AF_INET) {
            Udp u;
            std::memcpy(u.data(), i->ifa_addr, sizeof(sockaddr_in));
            u.port(port);
            out.push_back(u);
          }
        }
        freeifaddrs(list);
      }
    }
    if (hooks_.loopback_candidates) return out;
    if (reflexive_ && std::find(out.begin(), out.end(), *reflexive_) == out.end())
      out.push_back(*reflexive_);
    return out;
  }

 private:
  struct Via {
    std::shared_ptr<RelayLink> link;
    EndpointId peer{};
  };

  void from_relay(RelayLink* raw, const EndpointId& from, std::span<const std::uint8_t> pkt) {
    std::lock_guard lk(mu_);
    auto it = links_.find(raw->url());
    if (it == links_.end() || it->second.get() != raw) return;
    std::vector<std::shared_ptr<Entry>> touched;
    deliver(kRelayLabel, via(it->second, from), pkt, now_ns(), touched);
    after_delivery(touched);
  }

  void candidates_from(RelayLink* raw, const EndpointId& from, bool answer,
                       std::vector<Udp> addrs) {
    std::lock_guard lk(mu_);
    std::erase_if(addrs, [&](const Udp& a) { return !socket_of(a.address()) || is_synthetic(a); });
    auto& known = peer_candidates_[from];
    if (known != addrs) {
      // A new list: links to that peer still on the relay try it from the start.
      for (auto& e : entries_)
        if (probing(*e) && e->core->remote_id() == from && e->core->probe() != Conn::Probe::pending)
          e->next_candidate = 0;
      known = std::move(addrs);
    }
    if (answer && !hooks_.relay_only) {
      if (auto it = links_.find(raw->url()); it != links_.end() && it->second.get() == raw)
        raw->send(relay_candidates_frame(from, false, own_candidates()));
    }
    kick();
  }

  // The connection's path list, published when the path in use changed.
  void update_paths(Entry& e) {
    if (e.core->closed()) return;
    const Udp r = e.core->path_remote();
    if (e.last_remote == r) return;
    e.last_remote = r;
    std::vector<PathInfo> paths;
    if (!e.relay_url.empty()) paths.push_back(PathInfo{std::nullopt, e.relay_url, is_synthetic(r)});
    if (!is_synthetic(r)) paths.push_back(PathInfo{r, {}, true});
    e.paths.send(std::move(paths));
  }

  // Client side: once the handshake is confirmed (and the probe delay has
  // passed), try the peer's candidates one by one until a path answers.
  // A link this side dialed that is still on its relay.
  bool probing(const Entry& e) const {
    return e.dialed && !e.moved && !e.relay_url.empty() && !hooks_.relay_only && !e.core->closed();
  }

  Nanos probe_direct(Entry& e, Nanos now) {
    if (!probing(e) || !e.core->handshake_done()) return UINT64_MAX;
    if (e.probe_at == 0)
      e.probe_at =
          now +
          static_cast<Nanos>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(hooks_.direct_delay).count());
    if (now < e.probe_at) return e.probe_at;
    switch (e.core->probe()) {
      case Conn::Probe::ok:
        e.moved = true;
        return UINT64_MAX;
      case Conn::Probe::pending:
        return UINT64_MAX;  // its answer or timeout wakes us
      case Conn::Probe::none:
      case Conn::Probe::failed:
        break;
    }
    auto c = peer_candidates_.find(e.core->remote_id());
    if (c == peer_candidates_.end() || e.next_candidate >= c->second.size()) return UINT64_MAX;
    const Udp& to = c->second[e.next_candidate];
    const Socket* s = socket_of(to.address());
    if (!s) {  // no address of that family here: the next one
      ++e.next_candidate;
      return now;
    }
    if (!e.core->migrate(s->local, to, now)) return now + kProbeRetry;
    ++e.next_candidate;
    e.core->flush(now, sink());
    return UINT64_MAX;
  }

  void after_delivery(std::vector<std::shared_ptr<Entry>>& touched) {
    for (auto& e : touched) {
      e->core->flush(now_ns(), sink());
      adopt_cids(*e);
      update_paths(*e);
      e->notify();
    }
    send_batches();
    for (auto& e : touched) kick_for(*e);
  }

  // Every socket's address, the one the home relay sees, the home relay.
  std::vector<OwnAddr> own_list() const {
    std::vector<OwnAddr> list;
    for (const auto& s : socks_) list.push_back(OwnAddr{s->local, {}});
    if (reflexive_ && std::none_of(socks_.begin(), socks_.end(),
                                   [&](const auto& s) { return s->local == *reflexive_; }))
      list.push_back(OwnAddr{*reflexive_, {}});
    if (!home_.empty()) list.push_back(OwnAddr{std::nullopt, home_});
    return list;
  }
  void publish_own() {
    if (own_) own_->send(own_list());
  }

  // The first relay that lets us in is the home relay; its discovery port
  // tells us the address it sees.
  static rt::Task<> home_loop(std::shared_ptr<UdpEndpoint> self) {
    std::vector<RelayConfig> relays;
    {
      std::lock_guard lk(self->mu_);
      relays = self->relays_;
    }
    for (const auto& r : relays) {
      std::shared_ptr<RelayLink> link;
      {
        std::lock_guard lk(self->mu_);
        // Close walks the links unlocked once it has begun: add none then.
        if (self->closing_) co_return;
        link = self->link_to(r.url);
      }
      auto st = link->state();
      while (st.get() == RelayLink::State::connecting) (void)co_await st.changed();
      if (st.get() != RelayLink::State::up) continue;
      {
        std::lock_guard lk(self->mu_);
        self->home_ = r.url;
        self->publish_own();
      }
      if (!r.discovery_port) co_return;
      auto token = link->token();
      co_await self->discover(r, std::move(token));
      co_return;
    }
  }

  rt::Task<> discover(const RelayConfig& r, std::vector<std::uint8_t> token) {
    auto url = boost::urls::parse_uri(r.url);
    if (!url) co_return;
    std::string host(url->host());
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      // The first address of the relay host that one of our sockets can reach.
      udp::resolver resolver(ex_);
      auto [rec, found] =
          co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      auto it = std::find_if(found.begin(), found.end(),
                             [&](const auto& f) { return socket_of(f.endpoint().address()); });
      if (it == found.end()) co_return;
      ip = it->endpoint().address();
    }
    Socket* out = socket_of(ip);
    if (!out) co_return;
    const udp::endpoint to(ip, *r.discovery_port);
    const auto probe = probe_request(token);
    {
      std::lock_guard lk(mu_);
      discovery_at_ = to;
    }
    for (int i = 0; i < 3; ++i) {
      {
        std::lock_guard lk(mu_);
        if (reflexive_) co_return;
        out->sock.send_to(asio::buffer(probe), to, 0, ec);
      }
      co_await rt::system_clock().sleep_for(std::chrono::milliseconds(300));
    }
  }

  friend class IncomingImpl;
  void adopt_cids(Entry& e) {
    for (auto& c : e.core->new_cids) by_cid_[c] = shared_entry(&e);
    e.core->new_cids.clear();
  }
  std::shared_ptr<Entry> shared_entry(Entry* e) {
    for (auto& x : entries_)
      if (x.get() == e) return x;
    return nullptr;
  }
  void forget(const std::shared_ptr<Entry>& e) {
    for (auto& c : e->core->own_cids) by_cid_.erase(c);
    entries_.erase(std::remove(entries_.begin(), entries_.end(), e), entries_.end());
  }

  void deliver(const udp::endpoint& local, const udp::endpoint& from,
               std::span<const std::uint8_t> pkt, Nanos now,
               std::vector<std::shared_ptr<Entry>>& touched) {
    auto dcid = Conn::packet_dcid(pkt);
    if (!dcid) return;
    auto it = by_cid_.find(*dcid);
    std::shared_ptr<Entry> e;
    if (it != by_cid_.end()) {
      e = it->second;
    } else {
      if (closing_) return;
      auto initial = Conn::parse_initial(pkt);
      if (!initial) return;
      auto core = Conn::server(
          Conn::Params{tls_, std::string(kAlpn), std::nullopt, local, from, now}, *initial);
      if (!core) return;
      e = std::make_shared<Entry>();
      e->core = std::move(*core);
      if (auto v = via_.find(from); v != via_.end()) e->relay_url = v->second.link->url();
      update_paths(*e);
      entries_.push_back(e);
      for (auto& c : e->core->new_cids) by_cid_[c] = e;
      e->core->new_cids.clear();
      incoming_.push_back(e);
      accept_ev_.send(++accept_version_);
    }
    e->core->recv(local, from, pkt, now);
    if (std::find(touched.begin(), touched.end(), e) == touched.end()) touched.push_back(e);
  }

  // Waits until the socket has a datagram. A zero-byte peek is tried at
  // once and otherwise parks with the socket left registered as it is:
  // async_wait would re-arm it with epoll_ctl on every wait.
  static rt::Task<> readable(udp::socket& sock) {
    auto [ec, n] = co_await sock.async_receive(asio::mutable_buffer(), udp::socket::message_peek,
                                               asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A refused earlier send shows here, and a datagram longer than the
    // empty buffer may; the drain reads past both.
    if (ec && ec != asio::error::connection_refused && ec != asio::error::connection_reset &&
        ec != asio::error::message_size)
      throw boost::system::system_error(ec);
  }

  static rt::Task<> recv_loop(std::shared_ptr<UdpEndpoint> self, Socket* s) {
    for (;;) {
      co_await readable(s->sock);
      // Rounds of one call each, each answered (acknowledgements, the
      // packets they let go) before the next, until the queue is empty or
      // the round limit lets the worker's other tasks run.
      std::size_t got = kUdpRecvBatch;
      for (int round = 0; round < kRecvRounds && got == kUdpRecvBatch; ++round) {
        std::lock_guard lk(self->mu_);
        std::vector<std::shared_ptr<Entry>> touched;
        const Nanos now = now_ns();  // one reading serves the call's datagrams
        got = udp_drain(s->sock.native_handle(),
                        [&](const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
                          if (is_probe(pkt)) {
                            // Only the discovery port we asked may name our address.
                            if (self->discovery_at_ != from) return;
                            if (auto seen = probe_reply_addr(pkt); seen && !self->reflexive_) {
                              self->reflexive_ = *seen;
                              self->publish_own();
                            }
                            return;
                          }
                          self->deliver(s->local, from, pkt, now, touched);
                        });
        self->after_delivery(touched);
      }
    }
  }

  static rt::Task<> timer_loop(std::shared_ptr<UdpEndpoint> self) {
    auto wake = self->kick_.subscribe();
    for (;;) {
      Nanos next = UINT64_MAX;
      {
        std::lock_guard lk(self->mu_);
        const auto now = now_ns();
        std::vector<std::shared_ptr<Entry>> done;
        for (auto& e : self->entries_) {
          if (e->core->expiry() <= now) {
            e->core->on_expiry(now);
            e->core->flush(now, self->sink());
            self->adopt_cids(*e);
            self->update_paths(*e);
            e->notify();
          }
          next = std::min(next, self->probe_direct(*e, now));
          if (e->core->closed()) {
            if (!e->closed_at) {
              e->closed_at = now;
              e->paths = rt::WatchSender<std::vector<PathInfo>>(
                  std::vector<PathInfo>{});  // ends path watchers
              e->bump();
            }
            if (now - e->closed_at >= kLinger)
              done.push_back(e);
            else
              next = std::min(next, e->closed_at + kLinger);
          } else {
            next = std::min(next, e->core->expiry());
          }
        }
        self->send_batches();
        for (auto& e : done) self->forget(e);
        if (next == UINT64_MAX) next = now + 1'000'000'000ULL;
        self->timer_at_ = next;
      }
      const auto at = rt::Clock::TimePoint(std::chrono::nanoseconds(next));
      rt::Deadline d(rt::system_clock(), at);
      if (co_await rt::select(d, wake) == 1) (void)co_await wake.changed();
    }
  }

  mutable std::mutex mu_;
  rt::Executor ex_;
  std::vector<std::unique_ptr<Socket>> socks_;  // fixed once open
  std::shared_ptr<TlsIdentity> tls_;
  LayerHooks hooks_;
  std::vector<RelayConfig> relays_;
  std::map<Cid, std::shared_ptr<Entry>> by_cid_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::deque<std::shared_ptr<Entry>> incoming_;
  rt::WatchSender<std::uint64_t> accept_ev_{0};
  std::uint64_t accept_version_ = 0;
  rt::WatchSender<std::uint64_t> kick_{0};
  std::uint64_t kick_version_ = 0;
  Nanos timer_at_ = 0;  // when the timer loop wakes next, unless kicked
  std::optional<rt::WatchSender<std::vector<OwnAddr>>> own_;
  bool closing_ = false;
  rt::JoinHandle<void> timer_task_, home_task_;
  crypto::Secret32 key_;
  std::vector<std::vector<std::uint8_t>> pins_;
  std::optional<std::string> proxy_;
  std::map<std::string, std::shared_ptr<RelayLink>> links_;
  std::vector<std::pair<std::shared_ptr<RelayLink>, rt::JoinHandle<void>>> link_tasks_;
  std::map<std::pair<std::string, EndpointId>, Udp> synth_;
  std::map<Udp, Via> via_;
  std::uint32_t next_synth_ = 0;
  std::map<EndpointId, std::vector<Udp>> peer_candidates_;
  std::optional<Udp> reflexive_;
  std::optional<Udp> discovery_at_;
  std::string home_;
};

// Waits on a connection's watch until `ready` (checked under the lock)
// gives a value.
template <class F>
auto wait_on(UdpEndpoint& ep, const rt::WatchSender<std::uint64_t>& watch, F ready)
    -> rt::Task<decltype(ready())> {
  auto w = watch.subscribe();
  for (;;) {
    {
      std::lock_guard lk(ep.mu());
      if (auto r = ready()) co_return r;
    }
    (void)co_await w.changed();
  }
}

template <class F>
auto wait_for(UdpEndpoint& ep, Entry& e, F ready) -> rt::Task<decltype(ready())> {
  return wait_on(ep, e.events, std::move(ready));
}

class SendImpl final : public SendStream {
 public:
  SendImpl(std::shared_ptr<UdpEndpoint> ep, std::shared_ptr<Entry> e, std::int64_t sid)
      : ep_(std::move(ep)), e_(std::move(e)), sid_(sid) {}
  ~SendImpl() override = default;

  rt::Task<tamba::Result<void>> write(std::span<const std::uint8_t> bytes) override {
    auto ep = ep_;
    auto e = e_;
    const auto sid = sid_;
    auto r = co_await wait_on(*ep, e->writable, [&]() -> std::optional<tamba::Result<void>> {
      auto& core = *e->core;
      if (core.closed()) return tamba::Result<void>(tamba::Error(core.error()));
      auto& s = core.streams[sid];
      if (!Entry::has_room(s.out)) {
        e->writer_parked = true;
        return std::nullopt;
      }
      s.out.append(bytes);
      ep->flush(*e);
      return tamba::Result<void>();
    });
    co_return std::move(*r);
  }

  tamba::Result<void> finish() override {
    std::lock_guard lk(ep_->mu());
    if (e_->core->closed()) return tamba::Error(e_->core->error());
    e_->core->streams[sid_].fin_queued = true;
    ep_->flush(*e_);
    return {};
  }

 private:
  std::shared_ptr<UdpEndpoint> ep_;
  std::shared_ptr<Entry> e_;
  std::int64_t sid_;
};

class RecvImpl final : public RecvStream {
 public:
  RecvImpl(std::shared_ptr<UdpEndpoint> ep, std::shared_ptr<Entry> e, std::int64_t sid)
      : ep_(std::move(ep)), e_(std::move(e)), sid_(sid) {}

  rt::Task<tamba::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto ep = ep_;
    auto e = e_;
    const auto sid = sid_;
    auto r = co_await wait_for(*ep, *e, [&]() -> std::optional<tamba::Result<std::size_t>> {
      auto& core = *e->core;
      auto& s = core.streams[sid];
      const std::size_t have = s.in.size() - s.in_head;
      if (have > 0) {
        const std::size_t n = std::min(have, out.size());
        std::memcpy(out.data(), s.in.data() + s.in_head, n);
        s.in_head += n;
        if (s.in_head == s.in.size()) {
          s.in.clear();
          s.in_head = 0;
        }
        core.consumed(sid, n);
        ep->flush(*e);
        return tamba::Result<std::size_t>(n);
      }
      if (s.reset) return tamba::Result<std::size_t>(tamba::Error("stream reset by the peer"));
      if (s.in_fin) return tamba::Result<std::size_t>(std::size_t{0});
      if (core.closed()) return tamba::Result<std::size_t>(tamba::Error(core.error()));
      return std::nullopt;
    });
    co_return std::move(*r);
  }

 private:
  std::shared_ptr<UdpEndpoint> ep_;
  std::shared_ptr<Entry> e_;
  std::int64_t sid_;
};

class ConnImpl final : public Connection {
 public:
  ConnImpl(std::shared_ptr<UdpEndpoint> ep, std::shared_ptr<Entry> e)
      : ep_(std::move(ep)), e_(std::move(e)) {}
  ~ConnImpl() override { close(); }

  EndpointId remote_id() const override {
    std::lock_guard lk(ep_->mu());
    return e_->core->remote_id();
  }
  std::string alpn() const override {
    std::lock_guard lk(ep_->mu());
    return e_->core->alpn();
  }
  rt::WatchReceiver<std::vector<PathInfo>> paths() const override {
    std::lock_guard lk(ep_->mu());  // the sender is replaced when the connection ends
    return e_->paths.subscribe();
  }

  rt::Task<tamba::Result<BiStream>> open_bi() override {
    std::lock_guard lk(ep_->mu());
    auto sid = e_->core->open_bidi();
    if (!sid) co_return std::move(sid).error();
    co_return BiStream{std::make_unique<SendImpl>(ep_, e_, *sid),
                       std::make_unique<RecvImpl>(ep_, e_, *sid)};
  }

  rt::Task<tamba::Result<BiStream>> accept_bi() override {
    auto ep = ep_;
    auto e = e_;
    auto sid = co_await wait_for(*ep, *e, [&]() -> std::optional<tamba::Result<std::int64_t>> {
      auto& core = *e->core;
      if (!core.opened_by_peer.empty()) {
        const auto s = core.opened_by_peer.front();
        core.opened_by_peer.pop_front();
        return tamba::Result<std::int64_t>(s);
      }
      if (core.closed()) return tamba::Result<std::int64_t>(tamba::Error(core.error()));
      return std::nullopt;
    });
    if (!*sid) co_return std::move(*sid).error();
    co_return BiStream{std::make_unique<SendImpl>(ep, e, **sid),
                       std::make_unique<RecvImpl>(ep, e, **sid)};
  }

  void close() override {
    std::lock_guard lk(ep_->mu());
    if (e_->core->closed()) return;
    e_->core->close(now_ns(), ep_->sink());
    ep_->flush(*e_);
    e_->bump();
  }

 private:
  std::shared_ptr<UdpEndpoint> ep_;
  std::shared_ptr<Entry> e_;
};

class IncomingImpl final : public Incoming {
 public:
  IncomingImpl(std::shared_ptr<UdpEndpoint> ep, std::shared_ptr<Entry> e)
      : ep_(std::move(ep)), e_(std::move(e)) {}
  rt::Task<tamba::Result<std::shared_ptr<Connection>>> complete() override {
    auto ep = ep_;
    auto e = e_;
    auto r = co_await wait_for(*ep, *e, [&]() -> std::optional<tamba::Result<void>> {
      if (e->core->handshake_done()) return tamba::Result<void>();
      if (e->core->closed()) return tamba::Result<void>(tamba::Error(e->core->error()));
      return std::nullopt;
    });
    if (!*r) co_return std::move(*r).error();
    co_return std::shared_ptr<Connection>(std::make_shared<ConnImpl>(ep, e));
  }

 private:
  std::shared_ptr<UdpEndpoint> ep_;
  std::shared_ptr<Entry> e_;
};

rt::Task<std::unique_ptr<Incoming>> UdpEndpoint::accept() {
  auto self = shared_from_this();
  auto w = accept_ev_.subscribe();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!incoming_.empty()) {
        auto e = incoming_.front();
        incoming_.pop_front();
        co_return std::make_unique<IncomingImpl>(self, e);
      }
      if (closing_) co_return nullptr;
    }
    (void)co_await w.changed();
  }
}

rt::Task<tamba::Result<std::shared_ptr<Connection>>> UdpEndpoint::connect(PeerAddr peer,
                                                                          std::string alpn) {
  auto self = shared_from_this();
  std::shared_ptr<RelayLink> link;
  if (!peer.relay_url.empty()) {
    {
      std::lock_guard lk(mu_);
      if (closing_) co_return tamba::Error("endpoint closed");
      link = link_to(peer.relay_url);
    }
    auto st = link->state();
    while (st.get() == RelayLink::State::connecting) (void)co_await st.changed();
    if (st.get() != RelayLink::State::up) {
      if (peer.direct.empty()) co_return tamba::Error("relay unreachable: " + link->failure());
      link.reset();
    }
  }
  // A direct path leaves from a socket of the remote's family.
  auto direct = std::find_if(peer.direct.begin(), peer.direct.end(),
                             [&](const Udp& d) { return socket_of(d.address()) != nullptr; });
  if (!link && direct == peer.direct.end())
    co_return tamba::Error(peer.direct.empty() ? "no path to the peer"
                                               : "no local address of the peer's address family");
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    if (closing_) co_return tamba::Error("endpoint closed");
    const Udp local = link ? kRelayLabel : socket_of(direct->address())->local;
    const Udp remote = link ? via(link, peer.id) : *direct;
    auto core = Conn::client(Conn::Params{tls_, std::move(alpn), peer.id, local, remote, now_ns()});
    if (!core) co_return std::move(core).error();
    e = std::make_shared<Entry>();
    e->core = std::move(*core);
    e->dialed = true;
    if (link) {
      e->relay_url = link->url();
      peer_candidates_[peer.id] = peer.direct;
      if (!hooks_.relay_only) link->send(relay_candidates_frame(peer.id, true, own_candidates()));
    }
    entries_.push_back(e);
    adopt_cids(*e);
    flush(*e);
  }
  auto r = co_await wait_for(*self, *e, [&]() -> std::optional<tamba::Result<void>> {
    if (e->core->handshake_done()) return tamba::Result<void>();
    if (e->core->closed()) return tamba::Result<void>(tamba::Error(e->core->error()));
    return std::nullopt;
  });
  if (!*r) co_return std::move(*r).error();
  co_return std::shared_ptr<Connection>(std::make_shared<ConnImpl>(self, e));
}

}  // namespace

rt::Task<tamba::Result<std::shared_ptr<Endpoint>>> NgtcpLayer::bind(EndpointConfig config) {
  auto tls = TlsIdentity::make(config.secret_key);
  if (!tls) co_return std::move(tls).error();
  auto ep = std::make_shared<UdpEndpoint>(rt::current_executor(), *tls, config);
  if (auto r = ep->open(config.bind); !r) co_return std::move(r).error();
  ep->set_relays(std::move(config.relays));
  ep->start();
  co_return std::shared_ptr<Endpoint>(ep);
}

}  // namespace tamba::core::p2p::quic

namespace tamba::core::p2p {
std::shared_ptr<QuicLayer> default_quic_layer() { return std::make_shared<quic::NgtcpLayer>(); }
}  // namespace tamba::core::p2p
