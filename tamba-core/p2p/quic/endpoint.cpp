/*
 * Runs QUIC connections over one UDP socket. A receive loop hands datagrams to the connection
 * their destination id names, or starts a server connection for an unknown one, while a timer loop
 * fires protocol deadlines and retires closed connections. Both flush the resulting packets
 * through one shared batch and bump the connection's watch, on which pending reads, writes, stream
 * accepts and handshakes sleep before they check their condition again. One mutex guards the
 * connection state, the tables and the batch. An endpoint must be opened before it is started, and
 * close() is what stops the loops.
 */
#include "tamba-core/p2p/quic/endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-core/p2p/quic/conn.hpp"
#include "tamba-core/p2p/quic/udp.hpp"
#include "tamba-core/rt/rt.hpp"

namespace tamba::core::p2p::quic {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::size_t kMaxBuffered = 8u << 20;  // unacknowledged bytes a writer may have queued
// Bounds how long close() waits for acknowledgements before it closes the connections anyway.
constexpr auto kDrainLimit = std::chrono::seconds(3);
constexpr Nanos kLinger = 3'000'000'000ULL;

// Steady-clock nanoseconds, the scale on which Conn is given its times. timer_loop turns such
// values back into a clock time point, so both must keep the same epoch.
Nanos now_ns() {
  return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                rt::Clock::Steady::now().time_since_epoch())
                                .count());
}

class UdpEndpoint;

// One connection's protocol state and the watch its waiters sleep on.
struct Entry {
  std::unique_ptr<Conn> core;
  rt::WatchSender<std::uint64_t> events{0};
  rt::WatchSender<std::vector<PathInfo>> paths{std::vector<PathInfo>{}};
  // Changed under the endpoint's mutex, so that every bump sends a new value.
  std::uint64_t version = 0;
  // Zero means that timer_loop has not yet seen the connection closed.
  Nanos closed_at = 0;  // its ids stay a while, so late packets find it
  void bump() { events.send(++version); }
};

// Owns the socket, the connection tables and the two loops. Streams and connections share
// ownership of it and lock mu() themselves. The helpers flush(), deliver(), adopt_cids() and
// forget() expect that lock to be held already and must not take it, since the mutex is not
// recursive.
class UdpEndpoint final : public Endpoint, public std::enable_shared_from_this<UdpEndpoint> {
 public:
  UdpEndpoint(rt::Executor ex, std::shared_ptr<TlsIdentity> tls, LayerHooks hooks)
      : sock_(ex), tls_(std::move(tls)), hooks_(hooks), batch_(-1) {}

  // Each step runs only if the one before left `ec` clear, so the first failure is the one
  // reported. Only the first entry of `bind` is used, an empty list means any IPv4 address, and
  // port 0 lets the kernel pick a free port.
  tamba::Result<void> open(const std::vector<LocalBindAddr>& bind) {
    udp::endpoint at(asio::ip::address_v4::any(), 0);
    if (!bind.empty()) at = udp::endpoint(bind.front().addr.address(), 0);
    boost::system::error_code ec;
    sock_.open(at.protocol(), ec);
    if (!ec) sock_.bind(at, ec);
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return tamba::Error("UDP bind: " + ec.message());
    // Larger kernel buffers are only a wish: the results are ignored, and the socket carries on
    // with what the system grants.
    int size = 8 << 20;
    (void)setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    udp_enable_gro(sock_.native_handle());
    // Replaces the batch the constructor made with descriptor -1, before the socket was open.
    // Nothing can be sent until this is done.
    batch_ = UdpBatch(sock_.native_handle());
    local_ = sock_.local_endpoint(ec);
    own_.emplace(std::vector<OwnAddr>{OwnAddr{local_, {}}});
    return {};
  }

  // Needs an existing shared_ptr to the endpoint, so it cannot run from the constructor. Each loop
  // holds a reference of its own, which keeps the endpoint alive while the loop runs.
  void start() {
    auto ex = sock_.get_executor();
    recv_task_ = rt::spawn(ex, recv_loop(shared_from_this()));
    timer_task_ = rt::spawn(ex, timer_loop(shared_from_this()));
  }

  EndpointId id() const override { return tls_->id(); }

  // Shuts down in order: refuse new connections, drain, close the connections, then stop the loops
  // and the socket. The loops have to run on through the drain, because they take in the
  // acknowledgements it waits for and fire the timers.
  rt::Task<> close() override {
    auto self = shared_from_this();
    const auto until = rt::Clock::Steady::now() + kDrainLimit;
    auto wake = kick_.subscribe();
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      // Wakes accept(), which returns null once closing_ is set and no queued connection is left.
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
      // Sleeps for 20 ms at most, less if a kick arrives or `until` is nearer, and then counts the
      // unacknowledged bytes again.
      rt::Deadline d(rt::system_clock(),
                     std::min(until, rt::Clock::Steady::now() + std::chrono::milliseconds(20)));
      // Index 1 is the watch. Awaiting changed() marks the new value as seen; otherwise the next
      // select would return at once.
      if (co_await rt::select(d, wake) == 1) (void)co_await wake.changed();
    }
    {
      std::lock_guard lk(mu_);
      const auto now = now_ns();
      for (auto& e : entries_) {
        e->core->close(now, sink());
        e->bump();
      }
      // The close packets may still sit in the batch, so it has to go out before the socket is
      // closed.
      batch_.send();
      // Dropping the sender ends the address watches. From here on addrs() hands out an empty list
      // whose sender is already gone.
      own_.reset();
    }
    recv_task_.abort();
    timer_task_.abort();
    boost::system::error_code ec;
    sock_.close(ec);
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
    // One socket on one address: a new probe is all it takes.
    for (auto& e : entries_) e->bump();
    kick();
  }

  std::vector<udp::endpoint> local_endpoints() const override { return {local_}; }

  // ---- used by connections and streams ----
  std::mutex& mu() { return mu_; }
  // The sink copies packets into the batch, and the last of them stay there until batch_.send().
  // It captures a raw `this`, so it must not outlive the endpoint.
  PacketSink sink() {
    return
        [this](const udp::endpoint& to, std::span<const std::uint8_t> pkt) { batch_.add(to, pkt); };
  }
  // Under the lock: send what the connection has, register new ids.
  void flush(Entry& e) {
    e.core->flush(now_ns(), sink());
    batch_.send();
    adopt_cids(e);
    // The flush may have moved this connection's next deadline, so timer_loop is woken to work out
    // its sleep again.
    kick();
  }
  void kick() { kick_.send(++kick_version_); }

  void set_relays(std::vector<RelayConfig> r) { relays_ = std::move(r); }

 private:
  friend class IncomingImpl;
  void adopt_cids(Entry& e) {
    // Lets packets that carry newly issued ids find this connection. The entry must already be in
    // entries_ for shared_entry() to return it, which is why connect() pushes it first.
    for (auto& c : e.core->new_cids) by_cid_[c] = shared_entry(&e);
    e.core->new_cids.clear();
  }
  std::shared_ptr<Entry> shared_entry(Entry* e) {
    for (auto& x : entries_)
      if (x.get() == e) return x;
    return nullptr;
  }
  // Drops only the tables' references. Streams and connections that still hold the entry keep it
  // alive and go on seeing its closed core.
  void forget(const std::shared_ptr<Entry>& e) {
    for (auto& c : e->core->own_cids) by_cid_.erase(c);
    entries_.erase(std::remove(entries_.begin(), entries_.end(), e), entries_.end());
  }

  void deliver(const udp::endpoint& from, std::span<const std::uint8_t> pkt,
               std::vector<std::shared_ptr<Entry>>& touched) {
    auto dcid = Conn::packet_dcid(pkt);
    if (!dcid) return;
    auto it = by_cid_.find(*dcid);
    std::shared_ptr<Entry> e;
    if (it != by_cid_.end()) {
      e = it->second;
    } else {
      // Known connections still get their packets while closing, which the drain in close()
      // depends on; only new ones are turned away.
      if (closing_) return;
      auto initial = Conn::parse_initial(pkt);
      if (!initial) return;
      auto core = Conn::server(
          Conn::Params{tls_, std::string(kAlpn), std::nullopt, local_, from, now_ns()}, *initial);
      if (!core) return;
      e = std::make_shared<Entry>();
      e->core = std::move(*core);
      e->paths.send({PathInfo{from, {}, true}});
      entries_.push_back(e);
      for (auto& c : e->core->new_cids) by_cid_[c] = e;
      e->core->new_cids.clear();
      // Offered to accept() before the handshake is finished; IncomingImpl::complete() waits for
      // the rest.
      incoming_.push_back(e);
      accept_ev_.send(++accept_version_);
    }
    e->core->recv(from, pkt, now_ns());
    // Lists a connection once per round, so ten packets for the same one cost recv_loop a single
    // flush and a single bump.
    if (std::find(touched.begin(), touched.end(), e) == touched.end()) touched.push_back(e);
  }

  static rt::Task<> recv_loop(std::shared_ptr<UdpEndpoint> self) {
    for (;;) {
      co_await self->sock_.async_wait(udp::socket::wait_read, asio::use_awaitable);
      std::lock_guard lk(self->mu_);
      std::vector<std::shared_ptr<Entry>> touched;
      // The limit of 64 system calls per round lets go of the lock from time to time, however much
      // traffic arrives.
      udp_drain(self->sock_.native_handle(), 64,
                [&](const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
                  self->deliver(from, pkt, touched);
                });
      for (auto& e : touched) {
        e->core->flush(now_ns(), self->sink());
        self->adopt_cids(*e);
        e->bump();
      }
      self->batch_.send();
      self->kick();
    }
  }

  static rt::Task<> timer_loop(std::shared_ptr<UdpEndpoint> self) {
    auto wake = self->kick_.subscribe();
    for (;;) {
      // Becomes the earliest deadline of all entries. If it stays at UINT64_MAX there is none, and
      // the loop sleeps for one second or until a kick.
      Nanos next = UINT64_MAX;
      {
        std::lock_guard lk(self->mu_);
        const auto now = now_ns();
        // Finished entries are collected first and forgotten after the loop, because forget()
        // erases from entries_ and would break the iteration.
        std::vector<std::shared_ptr<Entry>> done;
        for (auto& e : self->entries_) {
          if (e->core->expiry() <= now) {
            e->core->on_expiry(now);
            e->core->flush(now, self->sink());
            self->adopt_cids(*e);
            e->bump();
          }
          if (e->core->closed()) {
            // Reached on the first pass that finds the connection closed, whichever side closed
            // it. If that is at 10 s, the entry asks for a wake-up at 13 s and is forgotten then.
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
        self->batch_.send();
        for (auto& e : done) self->forget(e);
      }
      const auto at = next == UINT64_MAX ? rt::Clock::Steady::now() + std::chrono::seconds(1)
                                         : rt::Clock::TimePoint(std::chrono::nanoseconds(next));
      rt::Deadline d(rt::system_clock(), at);
      if (co_await rt::select(d, wake) == 1) (void)co_await wake.changed();
    }
  }

  // No coroutine here keeps this locked across a co_await; a suspended holder would stall both
  // loops.
  mutable std::mutex mu_;
  udp::socket sock_;
  std::shared_ptr<TlsIdentity> tls_;
  LayerHooks hooks_;
  UdpBatch batch_;
  udp::endpoint local_;
  std::vector<RelayConfig> relays_;
  // Several ids can lead to the same entry, since a connection may issue more of them as it runs.
  std::map<Cid, std::shared_ptr<Entry>> by_cid_;
  std::vector<std::shared_ptr<Entry>> entries_;
  // Connections started by peers that accept() has not handed out yet.
  std::deque<std::shared_ptr<Entry>> incoming_;
  rt::WatchSender<std::uint64_t> accept_ev_{0};
  std::uint64_t accept_version_ = 0;
  rt::WatchSender<std::uint64_t> kick_{0};
  std::uint64_t kick_version_ = 0;
  std::optional<rt::WatchSender<std::vector<OwnAddr>>> own_;
  bool closing_ = false;
  rt::JoinHandle<void> recv_task_, timer_task_;
};

// Waits on a connection's watch until `ready` (checked under the lock)
// gives a value.
template <class F>
auto wait_for(UdpEndpoint& ep, Entry& e, F ready) -> rt::Task<decltype(ready())> {
  // Subscribing before the first check matters: a bump that lands between the check and the wait
  // is then still noticed. Since `ready` runs under the lock, it may change the connection and
  // call flush(), but must not lock again.
  auto w = e.events.subscribe();
  for (;;) {
    {
      std::lock_guard lk(ep.mu());
      if (auto r = ready()) co_return r;
    }
    (void)co_await w.changed();
  }
}

class SendImpl final : public SendStream {
 public:
  SendImpl(std::shared_ptr<UdpEndpoint> ep, std::shared_ptr<Entry> e, std::int64_t sid)
      : ep_(std::move(ep)), e_(std::move(e)), sid_(sid) {}
  ~SendImpl() override = default;

  rt::Task<tamba::Result<void>> write(std::span<const std::uint8_t> bytes) override {
    // Copies held by the coroutine, so the endpoint and the entry outlive a stream object
    // destroyed while the write is suspended. The caller's bytes are not copied until there is
    // room, so they must stay valid until the write completes.
    auto ep = ep_;
    auto e = e_;
    const auto sid = sid_;
    auto r = co_await wait_for(*ep, *e, [&]() -> std::optional<tamba::Result<void>> {
      auto& core = *e->core;
      if (core.closed()) return tamba::Result<void>(tamba::Error(core.error()));
      auto& s = core.streams[sid];
      // The limit is checked before the append and a write is never split. With 8,000,000 bytes
      // unacknowledged, a write of 1,000,000 is taken whole, and the next one waits until
      // acknowledgements bring the total below 8,388,608.
      if (s.out.unacked() >= kMaxBuffered) return std::nullopt;
      s.out.append(bytes);
      ep->flush(*e);
      return tamba::Result<void>();
    });
    co_return std::move(*r);
  }

  tamba::Result<void> finish() override {
    std::lock_guard lk(ep_->mu());
    if (e_->core->closed()) return tamba::Error(e_->core->error());
    // Does not wait for room or for acknowledgements; it marks the end of the stream and flushes
    // what can go now.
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
      // in_head marks how far the buffer has been read, which avoids shifting the rest after each
      // read. With 1000 bytes buffered and room for 400, reads return 400, 400 and 200, and the
      // last one empties the buffer.
      const std::size_t have = s.in.size() - s.in_head;
      if (have > 0) {
        const std::size_t n = std::min(have, out.size());
        std::memcpy(out.data(), s.in.data() + s.in_head, n);
        s.in_head += n;
        if (s.in_head == s.in.size()) {
          s.in.clear();
          s.in_head = 0;
        }
        // Tells the core that the bytes were taken, then flushes, so that anything it wants to
        // send in response leaves now and not at the next event.
        core.consumed(sid, n);
        ep->flush(*e);
        return tamba::Result<std::size_t>(n);
      }
      // Checked only once the buffer is empty, so data that arrived before a reset, an end or a
      // close can still be read. A size of 0 here means the peer ended the stream.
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
  // Streams hold the endpoint and the entry but not this object, so dropping the last reference to
  // the connection closes it even while streams are still held.
  ~ConnImpl() override { close(); }

  EndpointId remote_id() const override {
    std::lock_guard lk(ep_->mu());
    return e_->core->remote_id();
  }
  std::string alpn() const override {
    std::lock_guard lk(ep_->mu());
    return e_->core->alpn();
  }
  rt::WatchReceiver<std::vector<PathInfo>> paths() const override { return e_->paths.subscribe(); }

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
      // Streams the peer opened before the connection closed are handed out first; the error comes
      // only when none is left.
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
    // A second call does nothing, as when the destructor runs after an explicit close().
    if (e_->core->closed()) return;
    e_->core->close(now_ns(), ep_->sink());
    // Its kick also wakes timer_loop, which notes the closing time and starts the linger period.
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
    // The loops carry the handshake forward; this only waits for its outcome.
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
      // Tested before closing_, so connections queued before the shutdown are still handed out.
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
  // Known addresses go after the caller's own, and the first of the list is the one dialled, so
  // they count only when the caller gave none.
  if (auto k = hooks_.known_peers.find(peer.id); k != hooks_.known_peers.end())
    peer.direct.insert(peer.direct.end(), k->second.begin(), k->second.end());
  if (peer.direct.empty()) co_return tamba::Error("no path to the peer");
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    if (closing_) co_return tamba::Error("endpoint closed");
    auto core = Conn::client(
        Conn::Params{tls_, std::move(alpn), peer.id, local_, peer.direct.front(), now_ns()});
    if (!core) co_return std::move(core).error();
    e = std::make_shared<Entry>();
    e->core = std::move(*core);
    e->paths.send({PathInfo{peer.direct.front(), {}, true}});
    entries_.push_back(e);
    adopt_cids(*e);
    flush(*e);
  }
  // On failure the entry stays in the table, and timer_loop forgets it once it has been closed for
  // kLinger.
  auto r = co_await wait_for(*self, *e, [&]() -> std::optional<tamba::Result<void>> {
    if (e->core->handshake_done()) return tamba::Result<void>();
    if (e->core->closed()) return tamba::Result<void>(tamba::Error(e->core->error()));
    return std::nullopt;
  });
  if (!*r) co_return std::move(*r).error();
  co_return std::shared_ptr<Connection>(std::make_shared<ConnImpl>(self, e));
}

}  // namespace

// The order matters: open() prepares the socket and batch the loops use, and set_relays() takes no
// lock, so it has to come before start().
rt::Task<tamba::Result<std::shared_ptr<Endpoint>>> NgtcpLayer::bind(EndpointConfig config) {
  auto tls = TlsIdentity::make(config.secret_key);
  if (!tls) co_return std::move(tls).error();
  auto ep = std::make_shared<UdpEndpoint>(rt::current_executor(), *tls, config.hooks);
  if (auto r = ep->open(config.bind); !r) co_return std::move(r).error();
  ep->set_relays(std::move(config.relays));
  ep->start();
  co_return std::shared_ptr<Endpoint>(ep);
}

}  // namespace tamba::core::p2p::quic

namespace tamba::core::p2p {
// The stub in quic_stub.cpp defines this same function, so a program can link only one of the two.
std::shared_ptr<QuicLayer> default_quic_layer() { return std::make_shared<quic::NgtcpLayer>(); }
}  // namespace tamba::core::p2p
