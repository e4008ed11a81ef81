/*
 * Builds and parses the relay's frames and the probe datagrams, and drives one authenticated
 * WebSocket session. `run` dials the relay, then `session` answers its challenge, stores the token
 * and the two socket callbacks under the mutex, and reads until something fails. `send` only
 * queues a frame and posts `pump` to the strand; `pump` starts one write, whose completion calls
 * `pump` again. `close` reaches the socket in the same way, through a callback that `run` clears
 * before it lets the socket go. `finish` stores the reason and then moves the state to gone.
 */
#include "tamba-core/net/p2p/quic/relay.hpp"

#include <sodium.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "tamba-core/net/addrs/socket_addr.hpp"

namespace tamba::core::p2p::quic {
namespace asio = boost::asio;

namespace {
// Failures come back as an error code in the result, not as an exception, so each await below can
// turn them into a tamba::Error.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string addr_text(const Udp& u) {
  const auto a = u.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(u.port());
}

// The peer's candidates name link-local addresses with their zone, as
// `addr_text` writes them.
std::optional<Udp> parse_addr(std::string_view s) {
  const auto a = addrs::socket_addr_parse(s, {.zone = true});
  if (!a) return std::nullopt;
  return Udp(a->ip, a->port);
}

// Starts a frame that names a peer: the kind byte, then the id, where `relay_frame_parse` looks
// for them. Callers append the rest.
std::vector<std::uint8_t> with_peer(RelayKind kind, const EndpointId& peer) {
  std::vector<std::uint8_t> out(1 + peer.size());
  out[0] = static_cast<std::uint8_t>(kind);
  std::memcpy(out.data() + 1, peer.data(), peer.size());
  return out;
}

// Big-endian, by shifts of 24, 16, 8 and 0: the order in which `is_probe` puts the bytes together
// again.
void put_version(std::vector<std::uint8_t>& out) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(kProbeVersion >> s));
}
}  // namespace

// `body` in the result is a view into `frame`, usable only while the caller's buffer stays
// unchanged; `peer` and `addrs` are copies. A kind byte that no case names falls through to
// nullopt, and so does `auth`, which the endpoint sends but does not accept.
std::optional<RelayFrame> relay_frame_parse(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame.size() > kMaxRelayFrame) return std::nullopt;
  RelayFrame f;
  f.kind = static_cast<RelayKind>(frame[0]);
  auto rest = frame.subspan(1);
  switch (f.kind) {
    case RelayKind::challenge:
      if (rest.size() != 32) return std::nullopt;
      f.body = rest;
      return f;
    case RelayKind::welcome:
    case RelayKind::refused:
      f.body = rest;
      return f;
    case RelayKind::datagram:
    case RelayKind::no_peer:
    case RelayKind::candidates: {
      if (rest.size() < 32) return std::nullopt;
      std::memcpy(f.peer.data(), rest.data(), 32);
      rest = rest.subspan(32);
      if (f.kind == RelayKind::datagram) {
        // At least one payload byte is needed, so the shortest datagram frame has 34 bytes: kind,
        // 32 of id, one of payload.
        if (rest.empty()) return std::nullopt;
        f.body = rest;
      } else if (f.kind == RelayKind::candidates) {
        if (rest.empty()) return std::nullopt;
        // The low bit alone counts. After this byte comes a comma-separated list; an entry that
        // does not parse is skipped and the others are kept, so one unknown address form does not
        // cost the whole frame.
        f.answer_wanted = rest[0] & 1;
        std::string_view text(reinterpret_cast<const char*>(rest.data() + 1), rest.size() - 1);
        while (!text.empty()) {
          const auto comma = text.find(',');
          auto one = text.substr(0, comma);
          if (auto a = parse_addr(one)) f.addrs.push_back(*a);
          if (comma == std::string_view::npos) break;
          text.remove_prefix(comma + 1);
        }
      }
      return f;
    }
    case RelayKind::auth:
      break;
  }
  return std::nullopt;
}

// An empty list still yields the flag byte that the parser insists on: 1 + 32 + 1 = 34 bytes, read
// back as no addresses.
std::vector<std::uint8_t> relay_candidates_frame(const EndpointId& peer, bool answer_wanted,
                                                 const std::vector<Udp>& addrs) {
  auto out = with_peer(RelayKind::candidates, peer);
  out.push_back(answer_wanted ? 1 : 0);
  std::string text;
  for (const auto& a : addrs) text += (text.empty() ? "" : ",") + addr_text(a);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<std::uint8_t> relay_datagram_frame(const EndpointId& peer,
                                               std::span<const std::uint8_t> pkt) {
  auto out = with_peer(RelayKind::datagram, peer);
  out.insert(out.end(), pkt.begin(), pkt.end());
  return out;
}

// Six bytes cover the first byte, the version and the letter at index 5, so `probe_reply_addr` can
// read that letter without a length check of its own. QUIC short-header packets have the top bit
// clear and fail here at once.
bool is_probe(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 6 || !(pkt[0] & 0x80)) return false;
  // Widened before the shift: a plain byte would promote to int, where 0x80 or more shifted by 24
  // reaches the sign bit.
  const std::uint32_t v = std::uint32_t{pkt[1]} << 24 | std::uint32_t{pkt[2]} << 16 |
                          std::uint32_t{pkt[3]} << 8 | pkt[4];
  return v == kProbeVersion;
}

// 'A' marks a reply; the 'D' that `probe_request` writes does not pass. The address is the text
// from index 6 to the end.
std::optional<Udp> probe_reply_addr(std::span<const std::uint8_t> pkt) {
  if (!is_probe(pkt) || pkt[5] != 'A') return std::nullopt;
  return parse_addr(
      std::string_view(reinterpret_cast<const char*>(pkt.data() + 6), pkt.size() - 6));
}

// 0xc0 includes the 0x80 bit that `is_probe` tests. The token follows the six fixed bytes and runs
// to the end of the datagram.
std::vector<std::uint8_t> probe_request(std::span<const std::uint8_t> token) {
  std::vector<std::uint8_t> out{0xc0};
  put_version(out);
  out.push_back('D');
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

// Returns a copy made under the lock, since `session` assigns the token on the strand. It is empty
// until the welcome arrives.
std::vector<std::uint8_t> RelayLink::token() const {
  std::lock_guard lk(mu_);
  return token_;
}

void RelayLink::send(std::vector<std::uint8_t> frame) {
  std::optional<rt::Executor> strand;
  {
    std::lock_guard lk(mu_);
    if (state_.get() == State::gone) return;
    out_.push_back(std::move(frame));
    // Empty until the welcome. A frame queued before then just waits in `out_`, and `session`
    // starts it with its own `pump` call.
    strand = strand_;
  }
  if (strand) asio::post(*strand, [self = shared_from_this()] { self->pump(); });
}

// Claims the write by setting `writing_` under the lock, so two posted pumps cannot start two
// writes. The callback is copied and called after the lock is released because it takes `mu_`
// itself, and a std::mutex cannot be locked twice by one thread.
void RelayLink::pump() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (writing_ || out_.empty() || !write_next_) return;
    writing_ = true;
    next = write_next_;
  }
  next();
}

bool RelayLink::close() {
  std::optional<rt::Executor> strand;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    // There is no canceller before the welcome or after the end. `closing_` stays set, so a
    // session that gets its welcome later stops there.
    if (!cancel_) return true;
    strand = strand_;
  }
  // The session may be ending on its strand right now and free its socket
  // before this runs: look the canceller up there, where the ending clears
  // it before the socket goes.
  asio::post(*strand, [self = shared_from_this()] {
    std::function<void()> cancel;
    {
      std::lock_guard lk(self->mu_);
      cancel = self->cancel_;
    }
    if (cancel) cancel();
  });
  return false;
}

// The first reason wins: `run` reports the cause, then its guard calls this again with a general
// text that is kept only if nothing was stored. The state goes out last, so whoever wakes on gone
// finds the reason in place.
void RelayLink::finish(std::string why) {
  {
    std::lock_guard lk(mu_);
    if (failure_.empty()) failure_ = std::move(why);
    out_.clear();
    write_next_ = nullptr;
    cancel_ = nullptr;
  }
  state_.send(State::gone);
}

// Returns only with an error, as the read loop has no other way out. The handshake order is fixed:
// challenge, our auth, then welcome or refusal; another kind at either read ends the session.
template <class Ws>
rt::Task<tamba::Result<void>> RelayLink::session(Ws& ws, const RelayEvents& events) {
  ws.binary(true);
  ws.read_message_max(kMaxRelayFrame);
  boost::beast::flat_buffer buf;
  auto read = [&]() -> rt::Task<tamba::Result<RelayFrame>> {
    // Overwrites what the previous frame's `body` points to, so each frame must be used up or
    // copied before the next read.
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, kAwait);
    if (ec) co_return tamba::Error("relay connection lost: " + ec.message());
    auto f = relay_frame_parse({static_cast<const std::uint8_t*>(buf.data().data()), buf.size()});
    if (!f) co_return tamba::Error("relay sent a bad frame");
    co_return std::move(*f);
  };

  auto challenge = co_await read();
  if (!challenge) co_return std::move(challenge).error();
  if (challenge->kind != RelayKind::challenge) co_return tamba::Error("relay did not challenge");
  // The signed message is the label and then the nonce, 16 + 32 = 48 bytes. The label ties the
  // signature to this protocol, so it is no use as a signature over other data.
  std::vector<std::uint8_t> msg(kRelayAuthLabel.begin(), kRelayAuthLabel.end());
  msg.insert(msg.end(), challenge->body.begin(), challenge->body.end());
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto::SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), sk.data(), params_.key.data());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  // Kind, 32-byte public key and 64-byte signature make 97 bytes; a ticket fills the rest of the
  // message, so its length is not sent.
  std::vector<std::uint8_t> auth{static_cast<std::uint8_t>(RelayKind::auth)};
  auth.insert(auth.end(), pk.begin(), pk.end());
  auth.insert(auth.end(), sig.begin(), sig.end());
  if (params_.relay.ticket)
    auth.insert(auth.end(), params_.relay.ticket->begin(), params_.relay.ticket->end());
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(auth), kAwait); ec)
    co_return tamba::Error("relay connection lost: " + ec.message());
  auto welcome = co_await read();
  if (!welcome) co_return std::move(welcome).error();
  if (welcome->kind == RelayKind::refused)
    co_return tamba::Error("relay refused: " +
                           std::string(welcome->body.begin(), welcome->body.end()));
  if (welcome->kind != RelayKind::welcome) co_return tamba::Error("relay did not welcome");

  auto strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock that sets `cancel_`: a concurrent `close` is either noticed here
    // or finds the canceller.
    if (closing_) co_return tamba::Error("relay link closed");
    token_.assign(welcome->body.begin(), welcome->body.end());
    strand_ = strand;
    cancel_ = [&ws] {
      boost::system::error_code ec;
      boost::beast::get_lowest_layer(ws).socket().close(ec);
    };
    // One write at a time, completing on this strand like the reads.
    write_next_ = [this, &ws, strand] {
      // Shared with the completion handler, because the bytes must stay alive until the write
      // completes, long after this callback has returned.
      auto frame = std::make_shared<std::vector<std::uint8_t>>();
      {
        std::lock_guard lk(mu_);
        *frame = std::move(out_.front());
        out_.pop_front();
      }
      ws.async_write(asio::buffer(*frame),
                     asio::bind_executor(strand, [self = shared_from_this(), frame](
                                                     boost::system::error_code ec, std::size_t) {
                       {
                         std::lock_guard lk(self->mu_);
                         self->writing_ = false;
                         // With the queue emptied, the `pump` below finds nothing to start on the
                         // broken stream.
                         if (ec) self->out_.clear();
                       }
                       self->pump();
                     }));
    };
  }
  state_.send(State::up);
  pump();
  for (;;) {
    auto f = co_await read();
    if (!f) co_return std::move(f).error();
    // The payload points into `buf` and is valid only during the callback. Kinds without a
    // handler, such as `no_peer`, are ignored.
    if (f->kind == RelayKind::datagram && events.datagram) events.datagram(f->peer, f->body);
    if (f->kind == RelayKind::candidates && events.candidates)
      events.candidates(f->peer, f->answer_wanted, std::move(f->addrs));
  }
}

rt::Task<> RelayLink::run(std::shared_ptr<RelayLink> self, RelayEvents events) {
  // Runs on each way out, also when the task is aborted and its frame destroyed, so those watching
  // the state still see gone.
  struct Gone {
    RelayLink* link;
    ~Gone() { link->finish("relay link closed"); }
  } gone{self.get()};
  auto verifier = crypto::relay_certs_verifier(self->params_.pins);
  if (!verifier) co_return self->finish(verifier.error().message());
  auto tls = crypto::relay_tls_config(std::move(verifier).value());
  if (!tls) co_return self->finish(tls.error().message());
  proxy::ProxyEnv env;
  env.all = self->params_.proxy;
  auto connecting = proxy::ws_connect(self->params_.relay.url, env, std::move(tls).value());
  auto conn = co_await std::move(connecting);
  if (!conn) co_return self->finish(conn.error().text);
  auto ws = std::move(conn->ws);
  // The visitor outlives the awaited session: a named local, not a temporary.
  auto serve = [&](auto& w) -> rt::Task<tamba::Result<void>> {
    auto r = co_await self->session(*w, events);
    // A write may still be in flight: it holds the link, not the socket,
    // so wait for it before the socket goes.
    {
      std::lock_guard lk(self->mu_);
      // Must come before the wait: otherwise the `pump` of a completing write could start the next
      // one and `writing_` might stay set.
      self->write_next_ = nullptr;
      self->out_.clear();
    }
    boost::system::error_code ec;
    // Closing makes a pending write complete with an error, which resets `writing_`. That handler
    // runs on this strand, so the loop below sleeps between checks and does not block it.
    boost::beast::get_lowest_layer(*w).socket().close(ec);
    for (;;) {
      {
        std::lock_guard lk(self->mu_);
        if (!self->writing_) break;
      }
      co_await rt::system_clock().sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard lk(self->mu_);
      self->cancel_ = nullptr;  // the socket goes with this frame
    }
    co_return r;
  };
  auto serving = std::visit(serve, ws);
  auto result = co_await std::move(serving);
  if (!result) self->finish(result.error().message());
}

}  // namespace tamba::core::p2p::quic
